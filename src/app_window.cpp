#include "app_window.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "diag.h"
#include "usbh.h"

const char VERSION[] = "V1.2";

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

// The whole file's bytes, mapped where possible, read otherwise. Refuses
// files the library's 32-bit length cannot describe.
class image_file
{
public:
    bool open(const QString &path)
    {
        if (QFileInfo(path).isDir()) {
            diag_line({QStringLiteral("read ufw file failed:"), path, QStringLiteral("is a folder")});
            return false;
        }
        file_.setFileName(path);
        if (!file_.open(QIODevice::ReadOnly)) {
            diag_line({QStringLiteral("read ufw file failed:"), path, file_.errorString()});
            return false;
        }
        const qint64 size = file_.size();
        if (size >= orv_firmware_dll::max_image_size) {
            diag_line({QStringLiteral("ufw file too large: size="), QString::number(size),
                       QStringLiteral("limit="), QString::number(orv_firmware_dll::max_image_size - 1)});
            return false;
        }
        if (size == 0)
            return true;
        if (uchar *mapped = file_.map(0, size)) {
            data_ = reinterpret_cast<const char *>(mapped);
            size_ = static_cast<uint32_t>(size);
            return true;
        }
        // Not mappable (a special file, say): read it into memory instead.
        try {
            copy_.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc &) {
            diag_line({QStringLiteral("read ufw file failed:"), path, QStringLiteral("out of memory")});
            return false;
        }
        qint64 done = 0;
        while (done < size) {
            const qint64 n = file_.read(copy_.data() + done, size - done);
            if (n <= 0) {
                diag_line({QStringLiteral("read ufw file failed:"), path, file_.errorString()});
                return false;
            }
            done += n;
        }
        data_ = copy_.data();
        size_ = static_cast<uint32_t>(size);
        return true;
    }

    const char *data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    QFile file_; // unmaps on destruction
    std::vector<char> copy_;
    const char *data_ = "";
    uint32_t size_ = 0;
};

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

template <typename F> F orv_firmware_dll::resolve(const char *name)
{
    auto fn = reinterpret_cast<F>(orv_dll.resolve(name));
    if (fn == nullptr)
        throw firmware_library_error(QStringLiteral("firmware library %1 lacks the function %2")
                                         .arg(orv_dll.fileName(), QLatin1String(name))
                                         .toStdString());
    return fn;
}

orv_firmware_dll::orv_firmware_dll()
{
    const QString path = QStringLiteral("./") + QLatin1String(lib_file);
    diag_line({QStringLiteral("orv_lib_path ="), path});
    orv_dll.setFileName(path);
    if (!orv_dll.load())
        throw firmware_library_error(
            QStringLiteral("cannot load the firmware library: %1").arg(orv_dll.errorString()).toStdString());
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

    image_file image;
    if (!image.open(path))
        return;

    int rc = ORV_loadUfwData(image.data(), image.size());
    diag_line({QStringLiteral("ORV_loadUfwData="), QString::number(rc), QStringLiteral("ufw_len="),
               QString::number(image.size())});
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
