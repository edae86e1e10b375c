// orv_upgrade_cli's USB commands against the emulated device: boot sends the
// boot buttons' frame to the device they would find, and each way it can
// fail has its exit code.

#include <QtTest>

#include <memory>
#include <vector>

#include "cli_commands.h"
#include "emulated_devices.h"
#include "usb_emulator.h"

using usb_emu::device_spec;
using usb_emu::report;
using usb_emu::usb_emulator;

Q_DECLARE_METATYPE(report)

class test_cli_usb : public QObject
{
    Q_OBJECT

    std::unique_ptr<usb_emulator> emu;
    std::vector<int> attached;

private slots:
    void initTestCase()
    {
        if (!usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
        emu = std::make_unique<usb_emulator>();
    }

    void cleanup()
    {
        for (int dev : attached)
            emu->unplug(dev);
        attached.clear();
    }

    void boot_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("pid");        // 0: no device
        QTest::addColumn<bool>("out_fails"); // every OUT transfer fails
        QTest::addColumn<bool>("out_only");  // no IN endpoint
        QTest::addColumn<int>("code");
        QTest::addColumn<report>("frame");   // what the device receives; empty: nothing

        const report device_frame = padded({0xa5, 0x05, 0x05, 0x03, 0x00});
        const report mcu_frame = padded({0xa5, 0x05, 0x05, 0x83, 0x00});
        QTest::newRow("boot") << QStringList{"boot"} << 0x2101 << false << false << 0 << device_frame;
        QTest::newRow("boot --mcu, last product id") << QStringList{"boot", "--mcu"} << 0x2106 << false << false << 0
                                                     << mcu_frame;
        // Only the OUT endpoint is needed to send.
        QTest::newRow("no IN endpoint") << QStringList{"boot"} << 0x2103 << false << true << 0 << device_frame;
        QTest::newRow("no device") << QStringList{"boot"} << 0 << false << false << 10 << report{};
        QTest::newRow("another product id") << QStringList{"boot"} << 0x2102 << false << false << 10 << report{};
        QTest::newRow("report not sent") << QStringList{"boot", "--mcu"} << 0x2101 << true << false << 11 << report{};
    }

    void boot()
    {
        QFETCH(QStringList, args);
        QFETCH(int, pid);
        QFETCH(bool, out_fails);
        QFETCH(bool, out_only);
        QFETCH(int, code);
        QFETCH(report, frame);

        int dev = -1;
        if (pid != 0) {
            dev = emu->add_device(spec_with(static_cast<uint16_t>(pid),
                                            out_only ? usb_emu::endpoints::out_only : usb_emu::endpoints::both));
            attached.push_back(dev);
            if (out_fails)
                emu->fail_out(dev, 3);
        }
        QCOMPARE(run_cli(args), code);
        if (dev >= 0) {
            const std::vector<report> got = emu->out_reports(dev);
            QCOMPARE(got.size(), frame.empty() ? std::size_t(0) : std::size_t(1));
            if (!frame.empty())
                QVERIFY(got.front() == frame);
        }
    }
};

QTEST_GUILESS_MAIN(test_cli_usb)
#include "test_cli_usb.moc"
