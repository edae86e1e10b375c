#include "app_window.h"

#include <QDir>
#include <QFileDialog>

#include "diag.h"
#include "platform/console.h"
#include "upgrade_rules.h"
#include "usb_thread.h"

// "V" and the project version, from CMakeLists.txt.
const char VERSION[] = ORV_VERSION_TEXT;

// One object for the whole process, constructed before main() runs; send_boot is its user here.
usb_thread m_usb_thread(boot_vid, any_pid, boot_in_endp, boot_out_endp);

namespace {

void set_status(QLabel *label, const QString &text, const char *style)
{
    label->setText(text);
    label->setStyleSheet(QLatin1String(style));
}

} // namespace

mywindow::mywindow(QWidget *parent) : QMainWindow(parent)
{
    // Must come first: it creates the widgets that the lines below connect and fill.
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

    // Cleared before the dialog opens, so the fields of an earlier file do not stand beside the
    // new status.
    FileEdit->setText(QString());
    ufw_check_edit->setText(QString());
    ufw_vid_edit->setText(QString());
    ufw_pid_edit->setText(QString());
    set_status(ufw_info_label, QStringLiteral("请加载升级文件"), "color:red");

    QString filter;
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("选择升级文件"), QDir::currentPath(), ufw_filter, &filter);
    diag_line({QStringLiteral("open file="), path, filter});

    // The filter handed back, not the path, tells the cases apart: the .ufw filter loads the file,
    // another one is reported as a file error, and an empty one asks for a file again.
    if (filter == ufw_filter) {
        FileEdit->setText(path);
        orv_dll.load_ufw(path);
        show_image_fields();
        // With an empty file_name the red prompt set before the dialog simply stays.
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
    // The failure text is shown first and replaced only when a drive answers, so a query without
    // an answer needs no branch of its own.
    show_query_started();
    if (query_drives(orv_dll))
        show_device();
}

void mywindow::show_query_started()
{
    dev_pid_edit->setText(QString());
    dev_vid_edit->setText(QString());
    set_status(dev_info_lable, QStringLiteral("未检测到升级设备"), "color:red");
}

void mywindow::show_device()
{
    dev_pid_edit->setText(orv_dll.dev_pid);
    dev_vid_edit->setText(orv_dll.dev_vid);
    set_status(dev_info_lable, QStringLiteral("检测到设备"), "color:blue");
}

namespace {

// The window's side of the upgrade's steps: its fields, the force check box
// and the progress bar.
class window_front : public upgrade_front
{
public:
    explicit window_front(mywindow &w) : w_(w) {}
    void image_loaded() override { w_.show_image_fields(); }
    void query_started() override { w_.show_query_started(); }
    void drive_answered() override { w_.show_device(); }
    bool forced() const override { return w_.fource_update_checkBox->isChecked(); }
    void progress(int percent) override { w_.upgrade_callback(percent); }

private:
    // Held by reference: the front is a local of upgrade_usb_dev and is gone before the window can
    // be.
    mywindow &w_;
};

} // namespace

void mywindow::upgrade_usb_dev()
{
    using kind = upgrade_outcome::kind;
    success_label->setText(QString());
    if (orv_dll.file_name.isEmpty()) {
        set_status(ufw_info_label, QStringLiteral("请加载升级文件"), "color:red");
        return;
    }

    // The same file again: the image written is the file as it is now. A
    // file that no longer loads goes on to the chip rule, where its empty
    // identity stops the upgrade.
    upgrade_request request;
    request.image = orv_dll.file_name;
    window_front front(*this);
    const upgrade_outcome out = run_upgrade(orv_dll, request, front);
    switch (out.what) {
    case kind::lock_refused:
    case kind::lock_unusable:
    case kind::upgrade_failed:
        set_status(success_label, QStringLiteral("升级出错!"), "color:red");
        break;
    case kind::chip_mismatch:
        set_status(ufw_info_label, QStringLiteral("芯片不匹配!"), "color:red");
        break;
    case kind::firmware_mismatch:
        set_status(ufw_info_label, QStringLiteral("固件不匹配!"), "color:red");
        break;
    case kind::upgraded:       // announced by the progress at 100
    case kind::image_rejected: // not asked for by the window
    case kind::no_drive:       // the device status says it
        break;
    }
    // Asked to end while the upgrade ran: now that it is over.
    reraise_interrupt(take_held_interrupt());
}

void mywindow::show_image_fields()
{
    // The checksum is optional; without one the field is emptied rather than left with an old
    // value.
    ufw_check_edit->setText(orv_dll.ufw_crc32.value_or(QString()));
    ufw_vid_edit->setText(orv_dll.ufw_vid);
    ufw_pid_edit->setText(orv_dll.ufw_pid);
}

// Exactly 100 also announces success, so 99 only moves the bar. upgrade_usb_dev relies on this and
// sets no text of its own for an upgraded drive.
void mywindow::upgrade_callback(int progres)
{
    progressBar->setValue(progres);
    if (progres == 100)
        set_status(success_label, QStringLiteral("升级成功!"), "color:green");
}

void mywindow::send_boot(boot_target target)
{
    boot_info_label->setText(QString());
    const boot_outcome out = run_boot(m_usb_thread, target);
    boot_info_label->setText(boot_result_text(target, out.what == boot_outcome::kind::sent));
}

void mywindow::dev_boot()
{
    send_boot(boot_target::device);
}

void mywindow::mcu_dev_boot()
{
    send_boot(boot_target::mcu);
}
