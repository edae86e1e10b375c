#include "app_window.h"

#include <QDir>
#include <QFileDialog>

#include "diag.h"
#include "upgrade_lock.h"
#include "usbh.h"

// "V" and the project version, from CMakeLists.txt.
const char VERSION[] = ORV_VERSION_TEXT;

usb_thread m_usb_thread(0x413D, 0xFFFF, 0x83, 0x03);

namespace {

QString drive_text(char c_drv)
{
    return QString(QLatin1Char(c_drv));
}

void set_status(QLabel *label, const QString &text, const char *style)
{
    label->setText(text);
    label->setStyleSheet(QLatin1String(style));
}

} // namespace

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

    // One upgrade at a time among all the user's instances of the tool,
    // taken before any library call of this press and held until the
    // upgrade call has returned. Refused, the press ends here.
    const upgrade_lock lock;
    if (!lock.held()) {
        diag_line({QStringLiteral("升级出错!"), lock.refusal()});
        set_status(success_label, QStringLiteral("升级出错!"), "color:red");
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
