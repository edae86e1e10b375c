#include "orv_firmware_dll.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diag.h"
#include "image_file.h"
#include "library_diagnosis.h"
#include "pe_file.h"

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

firmware_library_error::firmware_library_error(startup_text text, QString reason)
    : std::runtime_error(text.en.toStdString()), text_(std::move(text)), reason_(std::move(reason))
{
}

startup_text unexpected_error_text(const char *what)
{
    const QString text = QString::fromUtf8(what);
    return {QStringLiteral("意外错误：") + text, QStringLiteral("unexpected error: ") + text};
}

namespace {

// What to do when the folder holds no library of that name, or one without
// the five functions.
QString library_advice(const QString &name)
{
    return QStringLiteral("Put the vendor's %1 into that folder, or start the tool from the folder that holds it.")
        .arg(name);
}

QString library_advice_zh(const QString &name)
{
    return QStringLiteral("请把厂商提供的 %1 放到该文件夹，或从存放它的文件夹启动本工具。").arg(name);
}

// The loader's message as a clause: without its closing full stop.
QString loader_error(const QString &error)
{
    QString text = error.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// The library file's name and the full path of its folder, for the
// start-up failure.
QString file_part(const QString &path)
{
    return QFileInfo(path).fileName();
}

QString folder_part(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absolutePath());
}

// The loader's message in Chinese: the system's own words, which Windows
// gives in the language of its user, stay as they are.
QString unloadable_text_zh(const QString &lib_name, const QString &folder, const QString &system, const QString &error,
                           bool beside)
{
    return QStringLiteral("固件库 ./%1 在文件夹 %2 中，但 %3 无法加载它或它所需的库：%4。请确认它是适用于 %3 的 "
                          "64 位库，并且它所需的库（由厂商说明）%5。")
        .arg(lib_name, folder, system, error,
             beside ? QStringLiteral("已安装或放在它旁边") : QStringLiteral("已安装"));
}

// A library that is there but built for another machine than the tool's.
startup_text wrong_machine_text(const QString &lib_name, const QString &folder, std::uint16_t machine,
                                std::uint16_t wanted)
{
    return {QStringLiteral("文件夹 %1 中的固件库 ./%2 是 %3 的库，不是 %4 的 64 位库。需要 64 位的 %2。")
                .arg(folder, lib_name, pe_machine_name_zh(machine), pe_machine_name_zh(wanted)),
            QStringLiteral("the firmware library ./%1 in the folder %2 is a library for %3, not a 64-bit library "
                           "for %4. The tool needs the 64-bit %1: ask the vendor for it.")
                .arg(lib_name, folder, pe_machine_name(machine), pe_machine_name(wanted))};
}

// A folder, a FIFO or a device where the library should be: never loaded.
startup_text not_a_library_file_text(const QString &lib_name, const QString &folder, bool is_folder)
{
    return {QStringLiteral("文件夹 %1 中的固件库 ./%2 不是库文件（%3）。请用厂商提供的 %2 替换它。")
                .arg(folder, lib_name, is_folder ? QStringLiteral("它是一个文件夹") : QStringLiteral("它不是普通文件")),
            QStringLiteral("the firmware library ./%1 in the folder %2 is not a library file (it %3). Put the "
                           "vendor's %1 in its place.")
                .arg(lib_name, folder, is_folder ? QStringLiteral("is a folder") : QStringLiteral("is not a regular file"))};
}

// Why the library cannot be used, as start-up says it.
firmware_library_error unusable_library(const library_diagnosis &lib)
{
    using v = library_diagnosis::verdict;
    const QString &path = lib.path();
    const QString folder = folder_part(path);
    const QString lib_name = file_part(path);
    const QString error = loader_error(lib.load_error());
    switch (lib.what()) {
    case v::not_regular:
        return {not_a_library_file_text(lib_name, folder, lib.is_folder()), lib.refusal()};
    case v::wrong_machine:
        return {wrong_machine_text(lib_name, folder, lib.pe()->machine, firmware_library::pe_machine()),
                QStringLiteral("a library for %1").arg(pe_machine_name(lib.pe()->machine))};
    case v::unloadable: {
        // A file that is there but does not load (not a library for this
        // system, or one it needs is missing): asking for it would mislead.
        const QString system = firmware_library::system_name();
        const bool beside = firmware_library::finds_dependencies_beside();
        return {{unloadable_text_zh(lib_name, folder, system, error, beside),
                 QStringLiteral("the firmware library ./%1 is in the folder %2, but %3 could not load it or a library "
                                "it needs: %4. Check that it is a 64-bit library for %3 and that the libraries it "
                                "needs (the vendor names them) are %5.")
                     .arg(lib_name, folder, system, error,
                          beside ? QStringLiteral("installed or beside it") : QStringLiteral("installed"))},
                error};
    }
    case v::lacks_function: {
        const QString name = lib.missing_function();
        return {{QStringLiteral("文件夹 %1 中的固件库 ./%2 缺少函数 %3。%4")
                     .arg(folder, lib_name, name, library_advice_zh(lib_name)),
                 QStringLiteral("the firmware library ./%1 in the folder %2 lacks the function %3. %4")
                     .arg(lib_name, folder, name, library_advice(lib_name))},
                QStringLiteral("lacks the function %1").arg(name)};
    }
    case v::missing:
    case v::usable:
        break;
    }
    return {{QStringLiteral("无法从文件夹 %1 加载固件库 ./%2：%3。%4").arg(folder, lib_name, error, library_advice_zh(lib_name)),
             QStringLiteral("cannot load the firmware library ./%1 from the folder %2: %3. %4")
                 .arg(lib_name, folder, error, library_advice(lib_name))},
            error};
}

template <typename F> F *bound(const library_diagnosis &lib, std::size_t function)
{
    return reinterpret_cast<F *>(lib.functions()[function]);
}

} // namespace

orv_firmware_dll::orv_firmware_dll() : orv_firmware_dll(library_path(QString())) {}

orv_firmware_dll::orv_firmware_dll(const QString &library_file)
{
    diag_line({QStringLiteral("orv_lib_path ="), library_file});
    // Loaded by its full path: a relative name would leave the choice of
    // file to the system's library search rules.
    library_diagnosis lib(QDir::current().absoluteFilePath(library_file));
    lib.load();
    if (lib.what() != library_diagnosis::verdict::usable)
        throw unusable_library(lib);
    ORV_loadUfwData = bound<ORV_loadUfwData_fn>(lib, library_function::load_ufw_data);
    ORV_getUfwCrc = bound<ORV_getUfwCrc_fn>(lib, library_function::get_ufw_crc);
    ORV_getUfwPidVid = bound<ORV_getUfwPidVid_fn>(lib, library_function::get_ufw_pid_vid);
    ORV_queryDevicePidVid = bound<ORV_queryDevicePidVid_fn>(lib, library_function::query_device_pid_vid);
    ORV_upgradeDevice = bound<ORV_upgradeDevice_fn>(lib, library_function::upgrade_device);
    orv_dll = lib.take_library();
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
    load_reached = load_step::read;
    load_code = 0;
    load_reason.clear();
    if (!read_image_file(path, max_image_size, image_, image_size_, load_reason))
        return;

    load_reached = load_step::load;
    int rc = ORV_loadUfwData(image_.get(), image_size_);
    load_code = rc;
    diag_line({QStringLiteral("ORV_loadUfwData="), QString::number(rc), QStringLiteral("ufw_len="),
               QString::number(image_size_)});
    if (rc != 0)
        return;

    uint16_t crc16 = 0;
    uint32_t crc32 = 0;
    load_reached = load_step::crc;
    rc = ORV_getUfwCrc(&crc16, &crc32);
    load_code = rc;
    diag_line({QStringLiteral("ORV_getUfwCrc="), QString::number(rc), QStringLiteral("pu16Crc=0x") + diag_hex(crc16),
               QStringLiteral("pu32Crc=0x") + diag_hex(crc32)});
    if (rc != 0)
        return;
    ufw_crc32 = QStringLiteral("0x") + diag_hex(crc32);

    char pid[id_buf_size] = {};
    char vid[id_buf_size] = {};
    load_reached = load_step::identities;
    rc = ORV_getUfwPidVid(pid, id_buf_size, vid, id_buf_size);
    load_code = rc;
    diag_line({QStringLiteral("ORV_getUfwPidVid="), QString::number(rc), QStringLiteral("pid="), raw_identity(pid),
               QStringLiteral("vid="), raw_identity(vid)});
    if (rc != 0)
        return;

    load_reached = load_step::done;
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
