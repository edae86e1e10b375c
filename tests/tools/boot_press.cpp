// Presses one boot button of the real window, offscreen, and prints the label
// it leaves: "boot_info_label: <text>". Exits 0 when the text tells success,
// 1 when it tells failure, 2 on a wrong call, 3 when the window can't start.
// Run from a folder holding the firmware library the window loads.
//
//   usb_demo_boot_press [boot_Button|mcu_boot_Button]

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <cstdio>
#include <exception>
#include <memory>

#include "app_window.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString button = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("boot_Button");
    std::unique_ptr<mywindow> w;
    try {
        w = std::make_unique<mywindow>();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "usb_demo_boot_press: %s\n", e.what());
        return 3;
    }
    auto *b = w->findChild<QPushButton *>(button);
    auto *label = w->findChild<QLabel *>(QStringLiteral("boot_info_label"));
    if (!b || !label) {
        std::fprintf(stderr, "usb_demo_boot_press: no button %s\n", qPrintable(button));
        return 2;
    }
    b->click();
    const QString text = label->text();
    std::printf("boot_info_label: %s\n", text.toUtf8().constData());
    std::fflush(stdout);
    return text.endsWith(QStringLiteral("boot成功")) ? 0 : 1;
}
