// The two boot buttons of the real window, offscreen, against the emulated
// USB device: labels, the reports that reached the device, console lines.

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_window.h"
#include "window_probe.h"
#include "qtest_report.h"
#include "stdout_capture.h"
#include "usb_thread.h"
#include "emulated_devices.h"
#include "usb_emulator.h"

using usb_emu::device_spec;
using usb_emu::report;
using usb_emu::usb_emulator;

Q_DECLARE_METATYPE(report)

namespace {

const report device_frame = padded({0xa5, 0x05, 0x05, 0x03, 0x00});
const report mcu_frame = padded({0xa5, 0x05, 0x05, 0x83, 0x00});

} // namespace

class test_window_boot : public QObject
{
    Q_OBJECT

    std::unique_ptr<usb_emulator> emu;
    std::vector<int> attached;
    std::unique_ptr<mywindow> w;

    int attach(const device_spec &shape = {})
    {
        attached.push_back(emu->add_device(shape));
        return attached.back();
    }

    // The boot label's style sheet before the first press: the presses change
    // its text only, never its colour.
    QString boot_style_at_start;

    QString boot_label() { return widget_named<QLabel>(w.get(), "boot_info_label")->text(); }
    QString boot_style() { return widget_named<QLabel>(w.get(), "boot_info_label")->styleSheet(); }
    void press(const char *button) { QTest::mouseClick(widget_named<QPushButton>(w.get(), button), Qt::LeftButton); }

    void buttons_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("ok_text");
        QTest::addColumn<QString>("fail_text");
        QTest::addColumn<report>("frame");
        QTest::newRow("进入boot") << QByteArray("boot_Button") << QStringLiteral("进入boot成功")
                                 << QStringLiteral("进入boot失败") << device_frame;
        QTest::newRow("mcu进入boot") << QByteArray("mcu_boot_Button") << QStringLiteral("mcu 进入boot成功")
                                    << QStringLiteral("mcu 进入boot失败") << mcu_frame;
    }

private slots:
    void initTestCase()
    {
        if (!usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
        w = std::make_unique<mywindow>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        boot_style_at_start = boot_style();
    }
    void init() { emu = std::make_unique<usb_emulator>(); }
    void cleanup()
    {
        // The application's channel still holds the last device it found;
        // unplugged, the device answers its release, and a search lets go of
        // it before the emulation ends.
        for (int dev : attached)
            emu->unplug(dev);
        attached.clear();
        {
            stdout_capture quiet;
            m_usb_thread.find_usb_dev();
        }
        // A search that finds nothing leaves nothing held. Whatever is still
        // held is let go here, while the unplugged device still answers: once
        // its emulation ends, nothing would answer its release, which would
        // block for ever (at the latest when m_usb_thread goes at exit).
        const bool endpoints_held = m_usb_thread.ep_out.load() || m_usb_thread.ep_in.load();
        const bool device_held = bool(m_usb_thread.usbm.usb_dev());
        m_usb_thread.ep_out.store({});
        m_usb_thread.ep_in.store({});
        m_usb_thread.usbm.release_device();
        emu.reset();
        QVERIFY2(!endpoints_held, "after a search that found no device the channel still holds endpoints of "
                                  "the device found before (find_usb_dev must let go of them first)");
        QVERIFY2(!device_held, "after a search that found no device usbh still holds the device found before "
                               "(usbh_find_dev must let go of it first)");
    }
    void cleanupTestCase() { w.reset(); }

    void no_device_data() { buttons_data(); }
    void no_device()
    {
        QFETCH(QByteArray, button);
        QFETCH(QString, fail_text);
        stdout_capture out;
        press(button.constData());
        QCOMPARE(boot_label(), fail_text);
        QCOMPARE(boot_style(), boot_style_at_start);
        QCOMPARE(out.lines(), (QStringList{
                                  QStringLiteral("Device not find:vid=413d,pid=2101."),
                                  QStringLiteral("Device not find:vid=413d,pid=2107."),
                                  QStringLiteral("Device not find:vid=413d,pid=2103."),
                                  QStringLiteral("Device not find:vid=413d,pid=2104."),
                                  QStringLiteral("Device not find:vid=413d,pid=2106."),
                              }));
    }

    // Each product id of the list; a press goes out as one padded report, and
    // a second press works as the first, with the kernel's HID driver bound
    // as on a real Linux machine and without it.
    void device_present_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("ok_text");
        QTest::addColumn<report>("frame");
        QTest::addColumn<int>("pid");
        QTest::addColumn<bool>("kernel_driver");
        const int pids[] = {0x2101, 0x2107, 0x2103, 0x2104, 0x2106};
        for (int pid : pids) {
            for (bool driver : {false, true}) {
                const QByteArray suffix = QByteArray::number(pid, 16) + (driver ? " usbhid" : "");
                QTest::newRow("进入boot " + suffix)
                    << QByteArray("boot_Button") << QStringLiteral("进入boot成功") << device_frame << pid << driver;
                QTest::newRow("mcu进入boot " + suffix) << QByteArray("mcu_boot_Button")
                                                      << QStringLiteral("mcu 进入boot成功") << mcu_frame << pid << driver;
            }
        }
    }
    void device_present()
    {
        QFETCH(QByteArray, button);
        QFETCH(QString, ok_text);
        QFETCH(report, frame);
        QFETCH(int, pid);
        QFETCH(bool, kernel_driver);
        device_spec shape;
        shape.pid = static_cast<uint16_t>(pid);
        shape.kernel_driver = kernel_driver;
        const int dev = attach(shape);

        for (int press_no = 1; press_no <= 2; ++press_no) {
            stdout_capture out;
            press(button.constData());
            QCOMPARE(boot_label(), ok_text);
            QCOMPARE(boot_style(), boot_style_at_start);
            QCOMPARE(emu->out_reports(dev).size(), std::size_t(press_no));
            QCOMPARE(emu->out_reports(dev).back(), frame);
            QVERIFY2(out.lines().contains(QStringLiteral("find usb Device:vid=413d,pid=%1.").arg(pid, 0, 16)),
                     qPrintable(out.lines().join('\n')));
            QVERIFY(out.lines().last().startsWith(QLatin1String("cmd out:")));
        }
        // Between the presses the device was given back, and with it the
        // interface to the kernel's driver, before it was claimed again.
        if (kernel_driver) {
            const std::vector<std::string> events = emu->events(dev);
            QVERIFY(std::count(events.begin(), events.end(), "CONNECT 0") >= 1);
        }
    }

    // Three refused reports: the press fails, and says so.
    void refused_reports()
    {
        const int dev = attach();
        emu->fail_out(dev, 3);
        stdout_capture out;
        press("boot_Button");
        QCOMPARE(boot_label(), QStringLiteral("进入boot失败"));
        QCOMPARE(boot_style(), boot_style_at_start);
        QVERIFY(out.lines().last().startsWith(QStringLiteral("发送失败!")));
    }
};

namespace {

// A libusb handle still open at exit (m_usb_thread is a static object) would
// ask a device whose emulation has ended to release its interface, and that
// request is never answered: the process would hang until CTest's time-out.
// After the tests, exit gets a generous while to finish, then the suite fails
// with a message instead.
void fail_if_exit_hangs(std::chrono::seconds limit)
{
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr,
                     "test_window_boot: the process did not end within %lld s after its tests; most likely a USB "
                     "device or endpoint still held at exit (m_usb_thread) waits for the emulated device, gone by "
                     "then, to answer its release\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(70);
    }).detach();
}

} // namespace

// QtTest's report goes past the captures of standard output (see
// qtest_report.h), so a failure's message reaches the test log.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    test_window_boot tc;
    QTEST_SET_MAIN_SOURCE_PATH
    QStringList args = app.arguments();
    int status = 0;
    {
        qtest_report report(args);
        status = QTest::qExec(&tc, args);
    }
    fail_if_exit_hangs(std::chrono::seconds(20));
    return status;
}
#include "test_window_boot.moc"
