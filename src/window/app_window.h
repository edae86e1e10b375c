#pragma once

#include <QMainWindow>
#include <QString>

#include <cstdint>

#include "boot_rules.h"
#include "orv_firmware_dll.h"
#include "ui_orv_updata.h"

class usb_thread;

extern const char VERSION[];

// The application's one command channel, created before main builds the window.
extern usb_thread m_usb_thread;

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

    // The loaded image's checksum, VID and PID as the wrapper holds them.
    void show_image_fields();
    // The device fields cleared and the red "not detected" status, as a
    // query begins; the found device's fields and the blue status.
    void show_query_started();
    void show_device();

private:
    void send_boot(boot_target target);
};
