// orv_upgrade_cli's USB commands against the emulated device: boot sends the
// boot buttons' frame to the device they would find, and each way it can
// fail has its exit code; check and list report the devices and what the
// buttons' search would take, and leave them as they found them.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "cli_commands.h"
#include "emulated_devices.h"
#include "json_doc.h"
#include "stdout_capture.h"
#include "usb_emulator.h"

using usb_emu::device_spec;
using usb_emu::report;
using usb_emu::usb_emulator;

// Runs the command line's USB commands in-process through run_cli and compares their exit status,
// captured output and the traffic an emulator recorded. A data row describes the devices to plug
// in; the test attaches them, runs the command, then asks the emulator what arrived and whether
// anything stayed claimed. One emulator serves the whole run, while the handles of plugged devices
// are dropped after every row, so rows do not see each other's devices. JSON output goes through
// one helper that also holds it against the documentation. The declaration here lets a report be a
// test data column.
Q_DECLARE_METATYPE(report)

class test_cli_usb : public QObject
{
    Q_OBJECT

    std::unique_ptr<usb_emulator> emu;
    // Emulator handles in the order of plugging in, so attached[i] belongs to pids[i] in the tests
    // that take a list. A test adds each handle as soon as it has one, because a failed check
    // returns at once and cleanup() unplugs only what is listed here.
    std::vector<int> attached;

    // The one line `args` prints on standard output, with status 0, as a JSON
    // object that docs/json.md describes; false, with what went wrong said,
    // otherwise.
    static bool json_of(const QStringList &args, QJsonObject &o)
    {
        QStringList out;
        int code = 0;
        {
            // The block bounds the capture's lifetime: the lines are taken out before it ends, and
            // the warnings below are issued after it.
            stdout_capture cap;
            code = run_cli(args);
            out = cap.lines();
        }
        if (code != 0 || out.size() != 1) {
            qWarning("%s: status %d and %d lines, expected 0 and one:\n%s", qPrintable(args.join(' ')), code,
                     int(out.size()), qPrintable(out.join('\n')));
            return false;
        }
        // Text that does not parse as an object becomes an empty object here without an error of
        // its own. The object is assigned before the check against the documentation, so a caller
        // may find it filled even when the result is false.
        o = QJsonDocument::fromJson(out.front().toUtf8()).object();
        // Static, so the documentation is loaded once, on the first call that gets this far.
        static const json_doc doc(QStringLiteral(ORV_SOURCE_DIR "/docs/json.md"));
        const QStringList problems = doc.problems(o);
        if (!problems.isEmpty()) {
            qWarning("%s: %s\n%s", qPrintable(args.join(' ')), qPrintable(problems.join('\n')), qPrintable(out.front()));
            return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        // QSKIP returns from here, which leaves the emulator null; Qt Test then skips the test
        // functions too, so none of them has to check the pointer.
        if (!usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
        emu = std::make_unique<usb_emulator>();
    }

    void cleanup()
    {
        // Qt Test calls this after every data row, also when a check in it failed.
        for (int dev : attached)
            emu->unplug(dev);
        // Without this the next row would unplug old handles again, and attached[0] would no
        // longer be that row's first device.
        attached.clear();
    }

    void boot_data()
    {
        // Values are streamed into a row in the order of these columns, but fetched by name and
        // type.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("pid");        // 0: no device
        QTest::addColumn<bool>("out_fails"); // every OUT transfer fails
        QTest::addColumn<bool>("out_only");  // no IN endpoint
        QTest::addColumn<int>("code");
        QTest::addColumn<report>("frame");   // what the device receives; empty: nothing

        // The two frames differ only in the fourth byte: 0x03 for plain boot, 0x83 with --mcu.
        const report device_frame = padded({0xa5, 0x05, 0x05, 0x03, 0x00});
        const report mcu_frame = padded({0xa5, 0x05, 0x05, 0x83, 0x00});
        QTest::newRow("boot") << QStringList{"boot"} << 0x2101 << false << false << 0 << device_frame;
        QTest::newRow("boot --mcu, last product id") << QStringList{"boot", "--mcu"} << 0x2106 << false << false << 0
                                                     << mcu_frame;
        // Only the OUT endpoint is needed to send.
        QTest::newRow("no IN endpoint") << QStringList{"boot"} << 0x2103 << false << true << 0 << device_frame;
        // Status 10 means that no device was found, be it that nothing is attached or, as in the
        // next row, only a product id that is not searched for. Status 11 means that a device was
        // found but the transfer failed.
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

        // Stays -1 in the row without a device, where there is nothing to ask the emulator about.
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
            // Exactly one report is expected on success, so a frame sent twice fails as well. Both
            // sides are std::size_t because QCOMPARE wants equal types. As it returns on a
            // mismatch, front() below is reached only with one report present.
            QCOMPARE(got.size(), frame.empty() ? std::size_t(0) : std::size_t(1));
            if (!frame.empty())
                QVERIFY(got.front() == frame);
        }
    }

    // boot --json: the one object, with its keys as docs/json.md lists them.
    void boot_json()
    {
        attached.push_back(emu->add_device(spec_with(0x2107)));
        QJsonObject o;
        QVERIFY(json_of({"boot", "--mcu", "--json"}, o));
        QCOMPARE(o.value("result").toString(), QStringLiteral("ok"));
        QCOMPARE(o.value("device").toString(), QStringLiteral("413d:2107"));
        QVERIFY(o.value("sent").toBool() && o.value("mcu").toBool());
        QCOMPARE(o.value("message").toString(), QStringLiteral("mcu 进入boot成功"));
        QCOMPARE(emu->out_reports(attached.back()).size(), std::size_t(1));
    }

    void list_data()
    {
        // The sign is only a marker: -0x2101 attaches 0x2101 with its IN endpoint alone.
        QTest::addColumn<QList<int>>("pids"); // attached in order; a negative one without its OUT endpoint
        QTest::addColumn<QStringList>("usb"); // each entry: "id way interface boot"
        QTest::newRow("none") << QList<int>{} << QStringList{};
        QTest::newRow("another product id, and the fourth")
            << QList<int>{0x2102, 0x2104} << QStringList{"413d:2104 libusb 0 true"};
        // In the order a press tries the product ids; it takes the first it
        // can send to.
        QTest::newRow("without its OUT endpoint, then one with")
            << QList<int>{0x2107, -0x2101} << QStringList{"413d:2101 none -1 false", "413d:2107 libusb 0 true"};
    }

    // list: the devices a press would find, with the way to each; nothing
    // is sent or left claimed.
    void list()
    {
        QFETCH(QList<int>, pids);
        QFETCH(QStringList, usb);
        // Attached in the row's order, which the expected list does not have to follow: 0x2107
        // plugged in before 0x2101 is still listed after it.
        for (int pid : pids)
            attached.push_back(emu->add_device(
                spec_with(static_cast<uint16_t>(std::abs(pid)), pid < 0 ? usb_emu::endpoints::in_only : usb_emu::endpoints::both)));
        QJsonObject o;
        QVERIFY(json_of({"list", "--json"}, o));
        QStringList got;
        // Each entry is flattened to one string, such as "413d:2104 libusb 0 true", so that one
        // comparison covers the number of entries, their order and four of their fields.
        for (const QJsonValue &v : o.value("usb").toArray()) {
            const QJsonObject e = v.toObject();
            got << QStringLiteral("%1 %2 %3 %4")
                       .arg(e.value("id").toString(), e.value("way").toString())
                       .arg(e.value("interface").toInt())
                       .arg(e.value("boot").toBool() ? "true" : "false");
            QCOMPARE(e.value("bus").toInt(), 1);
            // An implication written as an or: only an entry whose way is "none" must give this
            // reason.
            QVERIFY2(e.value("way").toString() != "none"
                         || e.value("reason").toString() == "it has no OUT endpoint 0x03",
                     qPrintable(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        }
        // This also shows that 0x2102 is left out of the list, since its row expects the entry of
        // 0x2104 alone.
        QCOMPARE(got, usb);
        for (int dev : attached) {
            QVERIFY(emu->out_reports(dev).empty());
            QVERIFY(!emu->claimed(dev));
        }
        // The checks of the table read usb.last(), which needs at least one entry.
        if (usb.isEmpty())
            return;
        // The text form: a table of the same.
        QStringList out;
        {
            stdout_capture cap;
            QCOMPARE(run_cli({"list"}), 0);
            out = cap.lines();
        }
        // The column gaps may be of any width. indexOf gives -1 without a match, and the check
        // below wants the header after at least one other line and the table to end the output:
        // with two devices and the header at index 5, there must be 8 lines.
        const int header = out.indexOf(QRegularExpression("^usb device +way +interface +boot +where$"));
        QVERIFY2(header > 0 && out.size() == header + 1 + usb.size(), qPrintable(out.join('\n')));
        // Only the last table row is compared, with its padding collapsed. The fixed "libusb 0
        // yes" holds because each non-empty data row ends with a device that can be sent to; a new
        // row ending in a "none" entry would need another expectation.
        QVERIFY2(out.at(header + usb.size()).simplified().startsWith(usb.last().section(' ', 0, 0) + " libusb 0 yes bus 1, port "),
                 qPrintable(out.join('\n')));
    }

    // boot --wait: a device plugged in while the command waits is found.
    void boot_waits()
    {
        // The thread appends to the shared handle list without a lock; that works because the main
        // thread does not touch the list until after the join.
        std::thread plug([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            attached.push_back(emu->add_device(spec_with(0x2103)));
        });
        QElapsedTimer t;
        t.start();
        // The status is kept and compared only after the join: a failing QCOMPARE returns, and
        // destroying a thread that is still joinable would terminate the program.
        const int code = run_cli({"boot", "--wait", "30"});
        plug.join();
        QCOMPARE(code, 0);
        QVERIFY(t.elapsed() >= 1000);
        QCOMPARE(emu->out_reports(attached.back()).size(), std::size_t(1));
    }

    void check_data()
    {
        QTest::addColumn<QList<int>>("pids"); // the devices attached, in order
        // The shape applies to the first device alone; further ones are always plain, with both
        // endpoints.
        QTest::addColumn<int>("shape");       // of the first: 0 plain, 1 kernel driver bound, 2 unconfigurable,
                                              // 3 no OUT endpoint
        QTest::addColumn<bool>("boot_ready");
        QTest::addColumn<QString>("boot_text"); // a part of the boot verdict
        // The device the search settles on, empty if it takes none. This is separate from being
        // ready: without its OUT endpoint 0x2101 is still the search's result, yet the verdict is
        // not ready.
        QTest::addColumn<QString>("search_device");

        QTest::newRow("under the fifth product id") << QList<int>{0x2106} << 0 << true
                                                    << "进入boot goes to 413d:2106, interface 0" << "413d:2106";
        QTest::newRow("absent") << QList<int>{} << 0 << false << "no USB device of vendor 0x413d is attached" << "";
        QTest::newRow("kernel driver bound") << QList<int>{0x2101} << 1 << true << "进入boot goes to 413d:2101"
                                             << "413d:2101";
        QTest::newRow("unconfigurable") << QList<int>{0x2101} << 2 << false
                                        << "the search could not use 413d:2101: " << "";
        QTest::newRow("found without its OUT endpoint")
            << QList<int>{0x2101} << 3 << false << "the search found 413d:2101 but not its OUT endpoint 0x03"
            << "413d:2101";
        QTest::newRow("a second device of another product id")
            << QList<int>{0x2102, 0x2104} << 0 << true << "进入boot goes to 413d:2104" << "413d:2104";
        QTest::newRow("another product id only") << QList<int>{0x2102} << 0 << false
                                                 << "the attached device 413d:2102 has a product id the buttons do not "
                                                    "look for"
                                                 << "";
    }

    // The report as JSON; the devices receive no report, and each is given
    // back as it was: no claim left, the kernel driver bound again.
    void check()
    {
        QFETCH(QList<int>, pids);
        QFETCH(int, shape);
        QFETCH(bool, boot_ready);
        QFETCH(QString, boot_text);
        QFETCH(QString, search_device);

        for (int i = 0; i < pids.size(); ++i) {
            // Shape 3 is a matter of the endpoints chosen here; shapes 1 and 2 are flags set on
            // the finished description.
            device_spec device = spec_with(static_cast<uint16_t>(pids[i]),
                                           i == 0 && shape == 3 ? usb_emu::endpoints::in_only : usb_emu::endpoints::both);
            if (i == 0) {
                device.kernel_driver = shape == 1;
                device.unconfigurable = shape == 2;
            }
            attached.push_back(emu->add_device(device));
        }
        QJsonObject r;
        QVERIFY(json_of({"check", "--json"}, r));
        const QJsonObject usb = r.value("usb").toObject();
        const QJsonObject boot = r.value("verdict").toObject().value("boot").toObject();
        // The whole report, shown when a check fails, since the field that differs seldom explains
        // itself.
        const QString all = QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact));
        QVERIFY2(boot.value("ready").toBool() == boot_ready, qPrintable(all));
        QVERIFY2(boot.value("text").toString().contains(boot_text), qPrintable(all));
        // toString() gives an empty string for a null or missing value, which is how the rows
        // without a result match.
        QVERIFY2(usb.value("boot_search").toObject().value("device").toString() == search_device, qPrintable(all));

        const QJsonArray devices = usb.value("devices").toArray();
        // Unlike the list command, this report includes devices the search ignores: with 0x2102
        // and 0x2104 attached, both must appear.
        QCOMPARE(devices.size(), pids.size());
        for (int i = 0; i < pids.size(); ++i) {
            // In libusb's order, which need not be the order of attaching.
            const QString id = QStringLiteral("413d:%1").arg(pids[i], 4, 16, QLatin1Char('0'));
            // Stays empty if no entry has the id. With two equal ids the last entry would win, so
            // a row should not repeat a product id.
            QJsonObject d;
            for (const QJsonValue &v : devices)
                if (v.toObject().value("id").toString() == id)
                    d = v.toObject();
            QVERIFY2(!d.isEmpty(), qPrintable(id + " not listed: " + all));
            // 0x2102 is the one id in these rows that is not searched for; a row with another such
            // id needs this condition extended.
            QCOMPARE(d.value("known_product").toBool(), pids[i] != 0x2102);
            QVERIFY(d.value("may_open").toBool());
            // QJsonArray::at() gives an undefined value when out of range, so a missing
            // configuration or interface ends as an empty object and fails the class name check
            // instead of crashing.
            const QJsonObject intf = d.value("configurations").toArray().at(0).toObject().value("interfaces")
                                         .toArray().at(0).toObject();
            QCOMPARE(intf.value("class_name").toString(), QStringLiteral("HID"));
            const QJsonArray eps = intf.value("endpoints").toArray();
            if (i == 0 && shape == 3) {
                QVERIFY2(eps.size() == 1 && eps.at(0).toObject().value("address").toString() == "0x83", qPrintable(all));
                // The checks below expect two endpoints, OUT 0x03 before IN 0x83, which this
                // device does not have.
                continue;
            }
            QVERIFY2(eps.size() == 2 && eps.at(0).toObject().value("address").toString() == "0x03"
                         && eps.at(0).toObject().value("max_packet").toInt() == 64
                         && eps.at(1).toObject().value("address").toString() == "0x83",
                     qPrintable(all));
            // The report must show the driver as bound although the search can still use the
            // device; that it is bound again afterwards is asked of the emulator at the end.
            if (i == 0 && shape == 1)
                QVERIFY2(intf.value("kernel_driver").toBool(), qPrintable(all));
            if (i == 0 && shape == 2)
                QVERIFY2(d.value("active_configuration").toInt() == 0, qPrintable(all));
        }
        // A loop of its own, because the continue above would skip these checks for the device
        // without an OUT endpoint.
        for (int i = 0; i < pids.size(); ++i) {
            QVERIFY(emu->out_reports(attached[i]).empty());
            QVERIFY(!emu->claimed(attached[i]));
        }
        if (!pids.isEmpty() && shape == 1)
            QVERIFY(emu->driver_bound(attached[0]));
    }

    // The text form: the boot search as the button prints it, and a
    // verdict per job last.
    void check_text()
    {
        // Not the first id tried, so the output has to show both a miss, for 0x2101, and the hit.
        attached.push_back(emu->add_device(spec_with(0x2103)));
        QStringList out;
        {
            stdout_capture cap;
            QCOMPARE(run_cli({"check"}), 0);
            out = cap.lines();
        }
        const QString all = out.join('\n');
        // contains() on a string list matches whole lines, so the indentation is part of what is
        // expected.
        QVERIFY2(out.contains("    Device not find:vid=413d,pid=2101.")
                     && out.contains("    find usb Device:vid=413d,pid=2103."),
                 qPrintable(all));
        QVERIFY2(out.contains("  进入boot would use: 413d:2103, interface 0 (OUT 0x03, IN 0x83)"), qPrintable(all));
        QVERIFY2(out.contains("        endpoint 0x83 interrupt IN, 64 bytes"), qPrintable(all));
        // The size is tested first to keep at() in range. Only the beginning of the upgrade line
        // is fixed; the boot verdict must be the very last line, word for word.
        QVERIFY2(out.size() >= 2 && out.at(out.size() - 2).startsWith("upgrade: ")
                     && out.last() == "boot: ready: 进入boot goes to 413d:2103, interface 0 (OUT endpoint 0x03)",
                 qPrintable(all));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_cli_usb)
#include "test_cli_usb.moc"
