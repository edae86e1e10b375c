#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "library_diagnosis.h"
#include "orv_firmware_api.h"

// The text of a start-up failure in Chinese, then in English: one line
// each on the console, two paragraphs in a message box.
struct startup_text
{
    QString zh;
    QString en;

    QStringList lines() const { return {zh, en}; }
    QString paragraphs() const { return zh + QStringLiteral("\n\n") + en; }
};

// Thrown by orv_firmware_dll's constructor when the firmware library cannot be
// loaded or lacks one of its functions; start-up stops with it. what() is
// the English text.
class firmware_library_error : public std::runtime_error
{
public:
    // `reason`: the cause in few words (the loader's, or "lacks the function
    // ORV_upgradeDevice"), for a script.
    firmware_library_error(startup_text text, QString reason);
    const startup_text &text() const { return text_; }
    const QString &reason() const { return reason_; }

private:
    startup_text text_;
    QString reason_;
};

// The start-up failure for an exception of another kind, with its what().
startup_text unexpected_error_text(const char *what);

// Identity text of a 32-byte identity buffer: its bytes up to the first one
// that is 0 or 127 and above. Never reads beyond `size`.
QString bytes2ascii(const char *buf, std::size_t size);

// The one gateway to the firmware library. Keeps as text what the window
// shows about the loaded image and the found device.
class orv_firmware_dll
{
public:
    using progress_fn = std::function<void(int)>;

    static constexpr const char *lib_file = library_file_name;
    // The library's image length is 32 bits wide; files this large or larger
    // cannot be handed over whole.
    static constexpr qint64 max_image_size = qint64(1) << 32;

    // Loads ./orv_firmware_upgrade_x64.dll from the working directory.
    orv_firmware_dll();
    // Loads the library file at `library_file` (relative paths are taken
    // from the working directory).
    explicit orv_firmware_dll(const QString &library_file);
    orv_firmware_dll(const orv_firmware_dll &) = delete;
    orv_firmware_dll &operator=(const orv_firmware_dll &) = delete;

    void load_ufw(const QString &file_name);
    int find_dev(char c_drv);
    int upgrade_dev(char c_drv, const progress_fn &pcallback);

    QString file_name;
    QString ufw_pid;
    QString ufw_vid;
    std::optional<QString> ufw_crc32;
    QString dev_drv;
    QString dev_pid;
    QString dev_vid;

    // How far the last load_ufw came: the step it stopped at and the
    // library's code there (0 when it stopped at reading the file, or got
    // through).
    enum class load_step { none, read, load, crc, identities, done };
    load_step load_reached = load_step::none;
    int load_code = 0;
    // Why it stopped at reading the file: the system's words, "is a folder",
    // "is not a regular file", "too large: size=… limit=…"; else empty.
    QString load_reason;
    // The bytes handed to the library by the last load that read the file
    // (none after a failed read), for a record of what was written.
    const char *image_data() const { return image_.get(); }
    uint32_t image_size() const { return image_size_; }

private:
    std::unique_ptr<firmware_library> orv_dll;
    // The bytes of the image last handed to the library, kept until the next
    // load because the library may refer to them in later calls.
    std::unique_ptr<char[]> image_;
    uint32_t image_size_ = 0;
    // The library's functions, bound at construction. They shadow the
    // header's declarations of the same names, which nothing calls directly.
    ORV_loadUfwData_fn *ORV_loadUfwData = nullptr;
    ORV_getUfwCrc_fn *ORV_getUfwCrc = nullptr;
    ORV_getUfwPidVid_fn *ORV_getUfwPidVid = nullptr;
    ORV_queryDevicePidVid_fn *ORV_queryDevicePidVid = nullptr;
    ORV_upgradeDevice_fn *ORV_upgradeDevice = nullptr;
};
