#include "app_window.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "diag.h"
#include "usbh.h"
#include "win_console.h"

// "V" and the project version, from CMakeLists.txt.
const char VERSION[] = ORV_VERSION_TEXT;

usb_thread m_usb_thread(0x413D, 0xFFFF, 0x83, 0x03);

namespace {

constexpr uint32_t id_buf_size = 32;

// The library's progress callback carries no context, so the upgrade in
// progress is kept here for the length of the library call. Reports that
// arrive on another thread touch nothing there: they are held back and
// applied, in arrival order, on the calling thread, at its next report or
// once the call has returned, before its result is looked at.
struct progress_route
{
    std::mutex lock;
    const orv_firmware_dll::progress_fn *target = nullptr;
    std::thread::id caller;
    std::vector<int> held_back;
};

progress_route &route()
{
    static progress_route r;
    return r;
}

extern "C" {
static void *forward_progress(uint32_t percent)
{
    const int value = static_cast<int>(std::min<uint32_t>(percent, INT_MAX));
    progress_route &r = route();
    std::unique_lock<std::mutex> guard(r.lock);
    if (r.target == nullptr)
        return nullptr; // no upgrade running: a late report has nowhere to go
    if (std::this_thread::get_id() != r.caller) {
        r.held_back.push_back(value);
        return nullptr;
    }
    // Values held back so far came first; they go ahead of this one.
    std::vector<int> values;
    values.swap(r.held_back);
    values.push_back(value);
    const orv_firmware_dll::progress_fn *target = r.target;
    guard.unlock();
    for (int v : values)
        (*target)(v);
    return nullptr;
}
}

// Installs the route for one library call and takes it down again, handing
// back whatever arrived from other threads meanwhile.
class progress_route_guard
{
public:
    explicit progress_route_guard(const orv_firmware_dll::progress_fn &target)
    {
        progress_route &r = route();
        std::lock_guard<std::mutex> guard(r.lock);
        r.target = &target;
        r.caller = std::this_thread::get_id();
        r.held_back.clear();
    }
    ~progress_route_guard() { take_held_back(); }
    progress_route_guard(const progress_route_guard &) = delete;
    progress_route_guard &operator=(const progress_route_guard &) = delete;

    std::vector<int> take_held_back()
    {
        progress_route &r = route();
        std::lock_guard<std::mutex> guard(r.lock);
        r.target = nullptr;
        std::vector<int> values;
        values.swap(r.held_back);
        return values;
    }
};

// A buffer's bytes up to its first NUL, for the diagnostic lines.
QString raw_identity(const char *buf)
{
    const char *end = std::find(buf, buf + id_buf_size, '\0');
    return diag_bytes(buf, static_cast<int>(end - buf));
}

QString identity_text(const char *buf)
{
    const QString text = bytes2ascii(buf, id_buf_size);
    return text.isEmpty() ? QStringLiteral("None") : text;
}

QString drive_text(char c_drv)
{
    return QString(QLatin1Char(c_drv));
}

void set_status(QLabel *label, const QString &text, const char *style)
{
    label->setText(text);
    label->setStyleSheet(QLatin1String(style));
}

// Reads the whole of a regular file into memory of its own. The bytes are a
// copy, never a mapping: a mapped file that shrinks or vanishes while the
// library reads it would take the memory away under the library. Anything but
// a regular file (a folder, a FIFO, a device) is refused before it is opened,
// since opening some of them blocks. A file that changes size while it is read
// is refused too: what was read is no consistent image.
bool read_image(const QString &path, std::unique_ptr<char[]> &bytes, uint32_t &size)
{
    const auto fail = [&path](const QString &reason) {
        diag_line({QStringLiteral("read ufw file failed:"), path, reason});
        return false;
    };
    const QFileInfo info(path);
    if (info.isDir())
        return fail(QStringLiteral("is a folder"));
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("is not a regular file"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    const qint64 length = file.size();
    if (length >= orv_firmware_dll::max_image_size) {
        diag_line({QStringLiteral("ufw file too large: size="), QString::number(length), QStringLiteral("limit="),
                   QString::number(orv_firmware_dll::max_image_size - 1)});
        return false;
    }

    // Left uninitialised: every byte is read into it, and untouched pages of
    // a large image cost no memory before they are.
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!data)
        return fail(QStringLiteral("out of memory"));
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(data.get() + done, length - done);
        if (n < 0)
            return fail(file.errorString());
        if (n == 0)
            return fail(QStringLiteral("the file shrank while it was read"));
        done += n;
    }
    char extra = 0;
    const qint64 more = file.read(&extra, 1);
    if (more < 0)
        return fail(file.errorString());
    if (more > 0)
        return fail(QStringLiteral("the file grew while it was read"));

    bytes = std::move(data);
    size = static_cast<uint32_t>(length);
    return true;
}

} // namespace

QString bytes2ascii(const char *buf, std::size_t size)
{
    QString text;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(buf[i]);
        if (byte == 0 || byte >= 127)
            break;
        text += QLatin1Char(static_cast<char>(byte));
    }
    return text;
}

// ---------------------------------------------------------------- orv_firmware_dll

namespace {

// What to do, for every start-up failure of the library.
QString library_advice()
{
    return QStringLiteral("Put the vendor's %1 into that folder, or start the tool from the folder that holds it.")
        .arg(QLatin1String(orv_firmware_dll::lib_file));
}

// The loader's message as a clause: without its closing full stop.
QString loader_error(const QLibrary &lib)
{
    QString text = lib.errorString().trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

QString working_folder()
{
    return QDir::toNativeSeparators(QDir::currentPath());
}

} // namespace

template <typename F> F orv_firmware_dll::resolve(const char *name)
{
    auto fn = reinterpret_cast<F>(orv_dll.resolve(name));
    if (fn == nullptr)
        throw firmware_library_error(QStringLiteral("the firmware library ./%1 in the folder %2 lacks the function %3. %4")
                                         .arg(QLatin1String(lib_file), working_folder(), QLatin1String(name),
                                              library_advice())
                                         .toStdString());
    return fn;
}

orv_firmware_dll::orv_firmware_dll()
{
    diag_line({QStringLiteral("orv_lib_path ="), QStringLiteral("./") + QLatin1String(lib_file)});
    // Loaded by its full path in the working directory: a relative name
    // would leave the choice of file to the system's library search rules.
    orv_dll.setFileName(QDir::current().absoluteFilePath(QLatin1String(lib_file)));
    if (!orv_dll.load())
        throw firmware_library_error(QStringLiteral("cannot load the firmware library ./%1 from the folder %2: %3. %4")
                                         .arg(QLatin1String(lib_file), working_folder(), loader_error(orv_dll),
                                              library_advice())
                                         .toStdString());
    ORV_loadUfwData = resolve<load_fn>("ORV_loadUfwData");
    ORV_getUfwCrc = resolve<crc_fn>("ORV_getUfwCrc");
    ORV_getUfwPidVid = resolve<pidvid_fn>("ORV_getUfwPidVid");
    ORV_queryDevicePidVid = resolve<query_fn>("ORV_queryDevicePidVid");
    ORV_upgradeDevice = resolve<upgrade_fn>("ORV_upgradeDevice");
}

void orv_firmware_dll::load_ufw(const QString &path)
{
    file_name.clear();
    ufw_pid.clear();
    ufw_vid.clear();
    ufw_crc32.reset();

    // The library may keep the pointer it is given, so the bytes stay here
    // until the next load. The previous image goes first: holding both would
    // double the memory a load needs, and nothing refers to the old one any
    // more once a new load has started.
    image_.reset();
    image_size_ = 0;
    if (!read_image(path, image_, image_size_))
        return;

    int rc = ORV_loadUfwData(image_.get(), image_size_);
    diag_line({QStringLiteral("ORV_loadUfwData="), QString::number(rc), QStringLiteral("ufw_len="),
               QString::number(image_size_)});
    if (rc != 0)
        return;

    uint16_t crc16 = 0;
    uint32_t crc32 = 0;
    rc = ORV_getUfwCrc(&crc16, &crc32);
    diag_line({QStringLiteral("ORV_getUfwCrc="), QString::number(rc), QStringLiteral("pu16Crc=0x") + diag_hex(crc16),
               QStringLiteral("pu32Crc=0x") + diag_hex(crc32)});
    if (rc != 0)
        return;
    ufw_crc32 = QStringLiteral("0x") + diag_hex(crc32);

    char pid[id_buf_size] = {};
    char vid[id_buf_size] = {};
    rc = ORV_getUfwPidVid(pid, id_buf_size, vid, id_buf_size);
    diag_line({QStringLiteral("ORV_getUfwPidVid="), QString::number(rc), QStringLiteral("pid="), raw_identity(pid),
               QStringLiteral("vid="), raw_identity(vid)});
    if (rc != 0)
        return;

    file_name = path;
    ufw_pid = identity_text(pid);
    ufw_vid = identity_text(vid);
    diag_line({QStringLiteral("ufw file pid="), ufw_pid, QStringLiteral("vid="), ufw_vid, QStringLiteral("crc32="),
               *ufw_crc32});
}

int orv_firmware_dll::find_dev(char c_drv)
{
    dev_drv.clear();
    dev_pid.clear();
    dev_vid.clear();

    char pid[id_buf_size] = {};
    char vid[id_buf_size] = {};
    const int rc = ORV_queryDevicePidVid(c_drv, pid, id_buf_size, vid, id_buf_size);
    diag_line({QStringLiteral("ORV_queryDevice'%1'=").arg(drive_text(c_drv)), QString::number(rc),
               QStringLiteral(",pid="), raw_identity(pid), QStringLiteral(",vid="), raw_identity(vid)});
    if (rc != 0)
        return rc;

    dev_drv = drive_text(c_drv);
    dev_vid = identity_text(vid);
    dev_pid = identity_text(pid);
    return 0;
}

int orv_firmware_dll::upgrade_dev(char c_drv, const progress_fn &pcallback)
{
    int rc = 0;
    {
        progress_route_guard route(pcallback);
        upgrade_console_guard console_guard;
        rc = ORV_upgradeDevice(c_drv, false, true, &forward_progress);
        for (int value : route.take_held_back())
            pcallback(value);
    }
    diag_line({QStringLiteral("ORV_upgradeDevice'%1'=").arg(drive_text(c_drv)), QString::number(rc)});
    return rc;
}

// ---------------------------------------------------------------- mywindow

mywindow::mywindow(QWidget *parent) : QMainWindow(parent)
{
    setupUi(this);
    connect(browsefile, &QPushButton::clicked, this, &mywindow::open_file);
    connect(find_usb_button, &QPushButton::clicked, this, &mywindow::orv_find_usb_dev);
    connect(updata_button, &QPushButton::clicked, this, &mywindow::upgrade_usb_dev);
    setWindowTitle(QStringLiteral("升级工具") + QLatin1String(VERSION));
    progressBar->setValue(0);
    ufw_info_label->setText(QString());
    set_status(dev_info_lable, QStringLiteral("设备未接入"), "color:black");
    success_label->setText(QString());
    connect(boot_Button, &QPushButton::clicked, this, &mywindow::dev_boot);
    connect(mcu_boot_Button, &QPushButton::clicked, this, &mywindow::mcu_dev_boot);
    boot_info_label->setText(QString());
}

void mywindow::open_file()
{
    static const QString ufw_filter = QStringLiteral("ufw Files(*.ufw)");

    FileEdit->setText(QString());
    ufw_check_edit->setText(QString());
    ufw_vid_edit->setText(QString());
    ufw_pid_edit->setText(QString());
    set_status(ufw_info_label, QStringLiteral("请加载升级文件"), "color:red");

    QString filter;
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("选择升级文件"), QDir::currentPath(), ufw_filter, &filter);
    diag_line({QStringLiteral("open file="), path, filter});

    if (filter == ufw_filter) {
        FileEdit->setText(path);
        orv_dll.load_ufw(path);
        show_image_fields();
        if (!orv_dll.file_name.isEmpty())
            set_status(ufw_info_label, QStringLiteral("加载成功"), "color:blue");
    } else if (!filter.isEmpty()) {
        set_status(ufw_info_label, QStringLiteral("文件出错"), "color:red");
    } else {
        set_status(ufw_info_label, QStringLiteral("请加载升级文件"), "color:red");
    }
}

void mywindow::orv_find_usb_dev()
{
    dev_pid_edit->setText(QString());
    dev_vid_edit->setText(QString());
    set_status(dev_info_lable, QStringLiteral("未检测到升级设备"), "color:red");

    for (char letter = 'D'; letter <= 'K'; ++letter) {
        if (orv_dll.find_dev(letter) == 0) {
            diag_line({QStringLiteral("findded usb drv:"), drive_text(letter)});
            dev_pid_edit->setText(orv_dll.dev_pid);
            dev_vid_edit->setText(orv_dll.dev_vid);
            set_status(dev_info_lable, QStringLiteral("检测到设备"), "color:blue");
            return;
        }
    }
}

void mywindow::upgrade_usb_dev()
{
    success_label->setText(QString());
    if (orv_dll.file_name.isEmpty()) {
        set_status(ufw_info_label, QStringLiteral("请加载升级文件"), "color:red");
        return;
    }

    // Copy: load_ufw clears file_name before it reads the file again.
    const QString path = orv_dll.file_name;
    orv_dll.load_ufw(path);
    show_image_fields();

    orv_find_usb_dev();
    if (orv_dll.dev_drv.isEmpty()) {
        diag_line({QStringLiteral("请查询升级设备!")});
        return;
    }
    if (orv_dll.ufw_pid != orv_dll.dev_pid) {
        set_status(ufw_info_label, QStringLiteral("芯片不匹配!"), "color:red");
        return;
    }
    const bool forced = fource_update_checkBox->isChecked();
    diag_line({QStringLiteral("checkbox: "), forced ? QStringLiteral("True") : QStringLiteral("False")});
    if (!forced && orv_dll.ufw_vid != orv_dll.dev_vid) {
        set_status(ufw_info_label, QStringLiteral("固件不匹配!"), "color:red");
        return;
    }

    const int rc = orv_dll.upgrade_dev(orv_dll.dev_drv.at(0).toLatin1(), [this](int progres) { upgrade_callback(progres); });
    if (rc != 0) {
        diag_line({QStringLiteral("升级出错! err=%1").arg(rc)});
        set_status(success_label, QStringLiteral("升级出错!"), "color:red");
    }
}

void mywindow::show_image_fields()
{
    ufw_check_edit->setText(orv_dll.ufw_crc32.value_or(QString()));
    ufw_vid_edit->setText(orv_dll.ufw_vid);
    ufw_pid_edit->setText(orv_dll.ufw_pid);
}

void mywindow::upgrade_callback(int progres)
{
    progressBar->setValue(progres);
    if (progres == 100)
        set_status(success_label, QStringLiteral("升级成功!"), "color:green");
}

void mywindow::send_boot(uint8_t sub_cmd, const QString &ok_text, const QString &fail_text)
{
    boot_info_label->setText(QString());
    m_usb_thread.find_usb_dev();
    const send_result result = m_usb_thread.hw_send_cmd(5, sub_cmd);
    boot_info_label->setText(result.sent ? ok_text : fail_text);
}

void mywindow::dev_boot()
{
    send_boot(3, QStringLiteral("进入boot成功"), QStringLiteral("进入boot失败"));
}

void mywindow::mcu_dev_boot()
{
    send_boot(0x83, QStringLiteral("mcu 进入boot成功"), QStringLiteral("mcu 进入boot失败"));
}
