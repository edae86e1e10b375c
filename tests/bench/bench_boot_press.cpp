// A press of 进入boot against the emulated USB device, in the real window
// and in a bare window whose one button does the least libusb work for the
// same report: one listing, open, claim, one interrupt write, release, close.
//   umockdev-wrapper bench_boot_press tool|bare COUNT
// Presses the button COUNT times (after 20 presses to warm up) and prints the
// median and the mean of one press in microseconds, and the reports the
// device received. Run it with standard output on /dev/null or a file: the
// window writes its diagnostic lines there, as it does for a user.

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "app_window.h"
#include "usb_thread.h"
#include "usb_emulator.h"

namespace {

// The least a program does to put the boot report on the device.
void bare_press(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x413D && d.idProduct == 0x2101)
            found = list[i];
    }
    libusb_device_handle *h = nullptr;
    if (found && libusb_open(found, &h) == 0) {
        if (libusb_claim_interface(h, 0) == 0) {
            unsigned char report[64] = {0xa5, 0x05, 0x05, 0x03, 0x00};
            int done = 0;
            libusb_interrupt_transfer(h, 0x03, report, sizeof report, &done, 1000);
            libusb_release_interface(h, 0);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "tool") != 0 && std::strcmp(argv[1], "bare") != 0)) {
        std::fprintf(stderr, "usage: umockdev-wrapper bench_boot_press tool|bare COUNT\n");
        return 2;
    }
    const bool tool = std::strcmp(argv[1], "tool") == 0;
    const int count = std::max(1, std::atoi(argv[2]));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!usb_emu::usb_emulator::available()) {
        std::fprintf(stderr, "bench_boot_press: run it under umockdev-wrapper\n");
        return 2;
    }
    usb_emu::usb_emulator emu;
    const int dev = emu.add_device();

    libusb_context *ctx = nullptr;
    std::unique_ptr<QWidget> window;
    QPushButton *button = nullptr;
    if (tool) {
        auto w = std::make_unique<mywindow>();
        button = w->findChild<QPushButton *>(QStringLiteral("boot_Button"));
        window = std::move(w);
    } else {
        libusb_init(&ctx);
        window = std::make_unique<QWidget>();
        button = new QPushButton(QStringLiteral("进入boot"), window.get());
        QObject::connect(button, &QPushButton::clicked, [ctx] { bare_press(ctx); });
    }
    window->show();

    std::vector<double> us;
    for (int i = 0; i < count + 20; ++i) {
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(button, Qt::LeftButton);
        if (i >= 20)
            us.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    // What one more press asks of the device.
    emu.clear_events(dev);
    QTest::mouseClick(button, Qt::LeftButton);
    std::string requests;
    for (const std::string &e : emu.events(dev))
        requests += (requests.empty() ? "" : ", ") + e;
    std::sort(us.begin(), us.end());
    const double mean = std::accumulate(us.begin(), us.end(), 0.0) / double(us.size());
    std::fprintf(stderr, "%s: %d presses, median %.1f us, mean %.1f us, reports %zu; one press: %s\n", argv[1],
                 count, us[us.size() / 2], mean, emu.out_reports(dev).size(), requests.c_str());
    window.reset();
    // The window's channel holds the device open: let go before it vanishes.
    m_usb_thread.ep_out.store({});
    m_usb_thread.ep_in.store({});
    m_usb_thread.usbm.release_device();
    if (ctx)
        libusb_exit(ctx);
    return 0;
}
