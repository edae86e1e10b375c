#pragma once

#include <QLibrary>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ui_orv_updata.h"

class usb_thread;

extern const char VERSION[];

// The application's one command channel, created before main builds the window.
extern usb_thread m_usb_thread;

// Thrown by orv_firmware_dll's constructor when the firmware library cannot be
// loaded or lacks one of its functions; start-up stops with it.
class firmware_library_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Identity text of a 32-byte identity buffer: its bytes up to the first one
// that is 0 or 127 and above. Never reads beyond `size`.
QString bytes2ascii(const char *buf, std::size_t size);

// The one gateway to the firmware library. Keeps as text what the window
// shows about the loaded image and the found device.
class orv_firmware_dll
{
public:
    using progress_fn = std::function<void(int)>;

    static constexpr const char *lib_file = "orv_firmware_upgrade_x64.dll";
    // The library's image length is 32 bits wide; files this large or larger
    // cannot be handed over whole.
    static constexpr qint64 max_image_size = qint64(1) << 32;

    orv_firmware_dll();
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

private:
    using progress_cb = void *(*)(uint32_t);
    using load_fn = int (*)(const char *, uint32_t);
    using crc_fn = int (*)(uint16_t *, uint32_t *);
    using pidvid_fn = int (*)(char *, uint32_t, char *, uint32_t);
    using query_fn = int (*)(char, char *, uint32_t, char *, uint32_t);
    using upgrade_fn = int (*)(char, bool, bool, progress_cb);

    template <typename F> F resolve(const char *name);

    QLibrary orv_dll;
    // The bytes of the image last handed to the library, kept until the next
    // load because the library may refer to them in later calls.
    std::unique_ptr<char[]> image_;
    uint32_t image_size_ = 0;
    load_fn ORV_loadUfwData = nullptr;
    crc_fn ORV_getUfwCrc = nullptr;
    pidvid_fn ORV_getUfwPidVid = nullptr;
    query_fn ORV_queryDevicePidVid = nullptr;
    upgrade_fn ORV_upgradeDevice = nullptr;
};

class mywindow : public QMainWindow, public Ui_MainWindow
{
    Q_OBJECT

public:
    explicit mywindow(QWidget *parent = nullptr);

    void open_file();
    void orv_find_usb_dev();
    void upgrade_usb_dev();
    void upgrade_callback(int progres);
    void dev_boot();
    void mcu_dev_boot();

    orv_firmware_dll orv_dll;

private:
    // The loaded image's checksum, VID and PID as the wrapper holds them.
    void show_image_fields();
    void send_boot(uint8_t sub_cmd, const QString &ok_text, const QString &fail_text);
};
