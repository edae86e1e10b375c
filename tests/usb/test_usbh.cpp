// usbh against the emulated device: search lines, configuration, kernel
// driver handling, endpoint lookup, 64-byte writes with retries, reads, and
// devices that refuse or vanish.

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <libusb.h>

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qtest_report.h"
#include "stdout_capture.h"
#include "emulated_devices.h"
#include "usb_emulator.h"
#include "usbh.h"

using usb_emu::device_spec;
using usb_emu::endpoints;
using usb_emu::usb_emulator;

// The column of device_spec in refusals_data() travels through a QVariant, and QFETCH gets it back
// the same way, so Qt's meta-type system must know the type. The macro has to stand at global
// scope, outside any namespace.
Q_DECLARE_METATYPE(device_spec)

namespace {

// The device nodes of 413d:2101 in the last listing libusb handed the
// program, in its order. libusb's order depends on how its context came to
// know each device (its first scan, or a hotplug event, which libusb hands
// to every context, also one being made), so only the listing of the
// program's own context tells which device its search meets first.
std::mutex listed_mutex;
// Guarded by listed_mutex. Each listing replaces the whole vector, so it holds the result of the
// latest call and nothing from earlier ones.
std::vector<std::string> listed_2101;

} // namespace

// The program's calls bind to this definition, on their way to libusb.
extern "C" ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    using list_fn = ssize_t (*)(libusb_context *, libusb_device ***);
    // RTLD_NEXT finds the definition that comes after this one in the search order, which is
    // libusb's own; calling the function by its name would recurse. The static makes the lookup
    // happen once.
    static const auto real = reinterpret_cast<list_fn>(dlsym(RTLD_NEXT, "libusb_get_device_list"));
    // A negative result is an error code: the loop below then runs zero times, *list is not
    // touched, listed_2101 ends up empty, and the caller gets the code unchanged.
    const ssize_t n = real(ctx, list);
    // The strings must match usb_emulator::devnode() character for character, hence the padding to
    // three digits: bus 1, address 7 gives /dev/bus/usb/001/007.
    std::vector<std::string> nodes;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor((*list)[i], &desc) == 0 && desc.idVendor == 0x413D
            && desc.idProduct == 0x2101)
            nodes.push_back(QStringLiteral("/dev/bus/usb/%1/%2")
                                .arg(libusb_get_bus_number((*list)[i]), 3, 10, QLatin1Char('0'))
                                .arg(libusb_get_device_address((*list)[i]), 3, 10, QLatin1Char('0'))
                                .toStdString());
    }
    // Held for the swap alone, so no lock is kept while libusb is being called.
    std::lock_guard<std::mutex> lock(listed_mutex);
    listed_2101 = std::move(nodes);
    return n;
}

namespace {

// Expected texts are taken from libusb itself, not written out here, so they don't depend on its
// wording or language.
QString err(int code)
{
    return QString::fromUtf8(libusb_strerror(code));
}

// Sockets, pipes and device files need QDir::System; QDir::Files alone would miss them. The
// absolute number means little, so callers compare two counts.
int open_fds()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool contains(const std::vector<std::string> &events, const std::string &e)
{
    return std::find(events.begin(), events.end(), e) != events.end();
}

} // namespace

class test_usbh : public QObject
{
    Q_OBJECT

    std::unique_ptr<usb_emulator> emu;

private slots:
    // A skip here makes QtTest skip all the tests of the class, so a run without the wrapper does
    // not count as failed.
    void initTestCase()
    {
        if (!usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
    }
    // QtTest calls this before every data row, not just every function, so each row starts with no
    // devices, no recorded events and no queued failures.
    void init() { emu = std::make_unique<usb_emulator>(); }
    void cleanup() { emu.reset(); }

    void search_lines_data()
    {
        QTest::addColumn<int>("attached");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("found");
        QTest::newRow("found") << 0x2101 << 0x2101 << "find usb Device:vid=413d,pid=2101." << true;
        QTest::newRow("found, hex digits") << 0x21ab << 0x21ab << "find usb Device:vid=413d,pid=21ab." << true;
        QTest::newRow("other pid attached") << 0x2101 << 0x2107 << "Device not find:vid=413d,pid=2107." << false;
    }
    void search_lines()
    {
        QFETCH(int, attached);
        QFETCH(int, wanted);
        QFETCH(QString, line);
        QFETCH(bool, found);
        emu->add_device(spec_with(static_cast<uint16_t>(attached)));
        usbh m;
        stdout_capture out;
        const usb_device_ptr dev = m.usbh_find_dev(0x413D, static_cast<uint16_t>(wanted));
        QCOMPARE(out.lines(), QStringList{line});
        QCOMPARE(bool(dev), found);
        QCOMPARE(m.usb_dev(), dev);
        QCOMPARE(bool(m.usb_cfg()), found);
    }

    // Two attached devices with the same ids: the search opens the first
    // that libusb lists, the one the program sees first, not the last. The
    // order is that of the listing the search itself got (see
    // libusb_get_device_list above), and a device of other ids sits between
    // the two.
    void first_of_two_matching_devices_taken()
    {
        const int a = emu->add_device(spec_with(0x2101));
        const int between = emu->add_device(spec_with(0x2107));
        const int b = emu->add_device(spec_with(0x2101));

        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        QCOMPARE(out.lines(), QStringList{"find usb Device:vid=413d,pid=2101."});
        std::vector<std::string> listed;
        {
            std::lock_guard<std::mutex> lock(listed_mutex);
            listed = listed_2101;
        }
        QCOMPARE(listed.size(), size_t(2));
        QVERIFY(listed[0] == emu->devnode(a) || listed[0] == emu->devnode(b));
        // Which of the two comes first is read from the listing, not assumed from the order of
        // add_device().
        const int first = listed[0] == emu->devnode(a) ? a : b;
        const int last = first == a ? b : a;

        // Both devices carry the same ids, so the search result alone can't tell them apart. One
        // written report does: it must arrive at the first and at neither of the others.
        QCOMPARE(m.hid_ep_write(m.usbh_find_ep(0x03), {1}), 64);
        QCOMPARE(emu->out_reports(first).size(), size_t(1));
        QCOMPARE(emu->out_reports(last).size(), size_t(0));
        QCOMPARE(emu->out_reports(between).size(), size_t(0));
        qInfo("libusb lists %s first, %s last", listed[0].c_str(), listed[1].c_str());
    }

    // A device that can't be configured yields none with the error's text as
    // the only line; the descriptor read from the earlier device stays.
    void configuration_failure_keeps_cfg()
    {
        const int good = emu->add_device(spec_with(0x2101));
        device_spec bad = spec_with(0x2103);
        bad.unconfigurable = true;
        const int b = emu->add_device(bad);
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const auto cfg = m.usb_cfg();
        out.clear();
        QVERIFY(!m.usbh_find_dev(0x413D, 0x2103));
        QCOMPARE(out.lines(), QStringList{err(LIBUSB_ERROR_OTHER)});
        QVERIFY(!m.usb_dev());
        QCOMPARE(m.usb_cfg(), cfg);
        QVERIFY(contains(emu->events(b), "REFUSED SETCONFIGURATION EPIPE"));
        QVERIFY(!emu->claimed(good));
        // No device at all does clear it.
        out.clear();
        QVERIFY(!m.usbh_find_dev(0x413D, 0x2107));
        QVERIFY(!m.usb_cfg());
    }

    void configured_device_not_reset_data()
    {
        QTest::addColumn<bool>("kernel_driver");
        QTest::newRow("no driver") << false;
        QTest::newRow("kernel driver bound") << true;
    }
    void configured_device_not_reset()
    {
        QFETCH(bool, kernel_driver);
        device_spec s = spec_with(0x2101);
        s.kernel_driver = kernel_driver;
        const int d = emu->add_device(s);
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        // The second search meets a device that is already configured and was already open once;
        // it must leave the configuration alone as well.
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        // Looks for the word anywhere in the event, so a refused attempt counts as much as one
        // that succeeded.
        for (const std::string &e : emu->events(d))
            QVERIFY2(e.find("SETCONFIGURATION") == std::string::npos, e.c_str());
        QCOMPARE(emu->configuration(d), 1);
    }

    // The claim detaches the kernel driver; giving the device back releases
    // the interface and binds the driver again, so a new search claims anew.
    void kernel_driver_detached_and_reattached()
    {
        device_spec s = spec_with(0x2101);
        s.kernel_driver = true;
        const int d = emu->add_device(s);
        usbh m;
        stdout_capture out;
        for (int round = 0; round < 2; ++round) {
            QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
            usb_endpoint_ptr ep = m.usbh_find_ep(0x03);
            QVERIFY(ep);
            QCOMPARE(m.hid_ep_write(ep, {1, 2, 3}), 64);
            QVERIFY(!emu->driver_bound(d));
            QVERIFY(emu->claimed(d));
            // The endpoint keeps the device open on its own.
            m.release_device();
            QVERIFY(emu->claimed(d));
            ep.reset();
            QVERIFY(!emu->claimed(d));
            QVERIFY(emu->driver_bound(d));
        }
        const std::vector<std::string> once = {"DISCONNECT_CLAIM 0", "RELEASE 0", "CONNECT 0"};
        std::vector<std::string> twice = once;
        twice.insert(twice.end(), once.begin(), once.end());
        QCOMPARE(emu->events(d), twice);
        QCOMPARE(emu->out_reports(d).size(), size_t(2));
    }

    void endpoint_lookup_data()
    {
        QTest::addColumn<int>("eps");
        QTest::addColumn<int>("endp");
        QTest::addColumn<QStringList>("lines");
        const QString out_desc = "epout: bLength=7 bDescriptorType=0x5 bEndpointAddress=0x3 bmAttributes=0x3 "
                                 "wMaxPacketSize=64 bInterval=1";
        const QString in_desc = "epout: bLength=7 bDescriptorType=0x5 bEndpointAddress=0x83 bmAttributes=0x3 "
                                "wMaxPacketSize=64 bInterval=1";
        QTest::newRow("OUT") << int(endpoints::both) << 0x03
                             << QStringList{"intf_num: 0x0 endp: 0x3 find:", out_desc};
        QTest::newRow("IN") << int(endpoints::both) << 0x83
                            << QStringList{"intf_num: 0x0 endp: 0x83 find:", in_desc};
        QTest::newRow("IN missing") << int(endpoints::out_only) << 0x83 << QStringList{};
        QTest::newRow("OUT missing") << int(endpoints::in_only) << 0x03 << QStringList{};
        QTest::newRow("later alternate setting")
            << int(endpoints::later_altsetting) << 0x83 << QStringList{"intf_num: 0x0 endp: 0x83 find:", in_desc};
    }
    void endpoint_lookup()
    {
        QFETCH(int, eps);
        QFETCH(int, endp);
        QFETCH(QStringList, lines);
        emu->add_device(spec_with(0x2101, static_cast<endpoints>(eps)));
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        out.clear();
        const usb_endpoint_ptr ep = m.usbh_find_ep(static_cast<uint8_t>(endp));
        QCOMPARE(out.lines(), lines);
        QCOMPARE(bool(ep), !lines.isEmpty());
        if (ep)
            QCOMPARE(ep->device(), m.usb_dev());
    }

    void endpoint_without_device()
    {
        usbh m;
        stdout_capture out;
        QVERIFY(!m.usbh_find_dev(0x413D, 0x2101));
        out.clear();
        QVERIFY(!m.usbh_find_ep(0x83));
        QCOMPARE(out.lines(), QStringList{"endp:0x83 not find!"});
    }

    // The endpoints live in alternate setting 1 only: the transfer selects it.
    void write_in_later_altsetting()
    {
        const int d = emu->add_device(spec_with(0x2101, endpoints::later_altsetting));
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x03);
        QVERIFY(ep);
        // The result is the length of the report sent, 64, not the 5 bytes passed in.
        QCOMPARE(m.hid_ep_write(ep, {0xa5, 5, 5, 3, 0}), 64);
        QVERIFY(contains(emu->events(d), "SETINTERFACE 0 1"));
        QCOMPARE(emu->out_reports(d).size(), size_t(1));
    }

    // The lengths cover padding (5), an exact fit (64), truncation (70) and a report made of zeros
    // alone (0).
    void write_report_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("5 bytes") << 5;
        QTest::newRow("64 bytes") << 64;
        QTest::newRow("70 bytes") << 70;
        QTest::newRow("empty") << 0;
    }
    void write_report()
    {
        QFETCH(int, length);
        const int d = emu->add_device();
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x03);
        // The bytes count up from 1, so no data byte is 0 and padding can't be mistaken for data.
        // With 70 bytes, the values 65 to 70 must be missing from the report.
        frame_bytes buf;
        for (int i = 0; i < length; ++i)
            buf.push_back(static_cast<uint8_t>(i + 1));
        QCOMPARE(m.hid_ep_write(ep, buf), 64);
        frame_bytes expected(64, 0);
        std::copy(buf.begin(), buf.begin() + std::min(length, 64), expected.begin());
        // Comparing the whole list also shows that exactly one report went out: the 70-byte buffer
        // is cut, not continued in a second report.
        QCOMPARE(emu->out_reports(d), std::vector<frame_bytes>{expected});
    }

    // A write makes at most three attempts. Two failures leave the third to succeed and return 64;
    // three use them all up and return 0.
    void write_failures_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("result");
        QTest::newRow("two, third goes out") << 2 << 64;
        QTest::newRow("three") << 3 << 0;
    }
    void write_failures()
    {
        QFETCH(int, failures);
        QFETCH(int, result);
        const int d = emu->add_device();
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x03);
        out.clear();
        emu->fail_out(d, failures);
        QElapsedTimer t;
        t.start();
        QCOMPARE(m.hid_ep_write(ep, {1}), result);
        // Each failure is followed by its 8 ms pause, the third too.
        QVERIFY(t.elapsed() >= 8 * failures);
        // One line is printed per failed attempt, also when a later attempt succeeds: two lines in
        // the first row, three in the second.
        QCOMPARE(out.lines(), QStringList(QVector<QString>(failures, err(LIBUSB_ERROR_PIPE)).toList()));
        QCOMPARE(emu->out_reports(d).size(), size_t(result ? 1 : 0));
    }

    // Refusals end in this layer: none from the search, 0 from the write.
    void refusals_data()
    {
        QTest::addColumn<device_spec>("shape");
        QTest::addColumn<bool>("vanish");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("text");
        // A default device_spec has the ids 413d:2101 that refusals() searches for; the rows
        // change only how the device behaves.
        device_spec denied;
        denied.access_denied = true;
        device_spec busy;
        busy.interface_busy = true;
        QTest::newRow("access denied") << denied << false << false << err(LIBUSB_ERROR_ACCESS);
        QTest::newRow("interface busy") << busy << false << true << err(LIBUSB_ERROR_BUSY);
        QTest::newRow("vanished after search") << device_spec{} << true << true << err(LIBUSB_ERROR_NO_DEVICE);
    }
    void refusals()
    {
        QFETCH(device_spec, shape);
        QFETCH(bool, vanish);
        QFETCH(bool, found);
        QFETCH(QString, text);
        const int d = emu->add_device(shape);
        usbh m;
        stdout_capture out;
        {
            // A process with CAP_DAC_OVERRIDE, such as root's, opens a node whatever its
            // permissions, and the "access denied" row would then find its device. The block
            // limits the object's life to the search.
            usb_emu::no_dac_override no_root_bypass;
            QCOMPARE(bool(m.usbh_find_dev(0x413D, 0x2101)), found);
        }
        if (!found) {
            QCOMPARE(out.lines(), QStringList{text});
            return;
        }
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x03);
        QVERIFY(ep);
        // Unplugged only after the lookup, so the write runs on an endpoint whose handle was
        // opened while the device was still there.
        if (vanish)
            emu->unplug(d);
        out.clear();
        QCOMPARE(m.hid_ep_write(ep, {1, 2}), 0);
        // Neither a busy interface nor a vanished device ends the attempts early: all three are
        // made, and each prints the same text.
        QCOMPARE(out.lines(), (QStringList{text, text, text}));
        if (vanish) {
            out.clear();
            QVERIFY(!m.usbh_find_dev(0x413D, 0x2101));
            QCOMPARE(out.lines(), QStringList{"Device not find:vid=413d,pid=2101."});
        }
    }

    void read_report_and_failures()
    {
        const int d = emu->add_device();
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x83);
        emu->queue_in(d, {0xa5, 6, 1, 2, 3, 0});
        // A short report comes back at its own length, 6 bytes here; reads do not pad to 64 as
        // writes do.
        QCOMPARE(m.hid_ep_read(ep, 100), (frame_bytes{0xa5, 6, 1, 2, 3, 0}));

        // Unlike writes, reads report failure by throwing. This turns the exception into its
        // libusb code, and 0 stands for a read that did not throw.
        auto code_of_read = [&] {
            try {
                m.hid_ep_read(ep, 32);
            } catch (const usb_transfer_error &e) {
                return e.code();
            }
            return 0;
        };
        QCOMPARE(code_of_read(), int(LIBUSB_ERROR_TIMEOUT));
        QCOMPARE(emu->pending_in(d), 0); // the timed-out read was discarded
        emu->fail_in(d, 1);
        QCOMPARE(code_of_read(), int(LIBUSB_ERROR_IO));
        emu->unplug(d);
        QCOMPARE(code_of_read(), int(LIBUSB_ERROR_NO_DEVICE));
    }

    // libusb's Windows HID backend writes 65 bytes for a 64-byte read, as the
    // emulated device does here: the read's room holds them all, and the
    // guard bytes right after the room stay as they were. (The write comes
    // from umockdev's preload, which no sanitizer watches.)
    void read_room_holds_the_extra_byte()
    {
        device_spec s;
        s.in_extra_byte = true;
        const int d = emu->add_device(s);
        usbh m;
        stdout_capture out;
        QVERIFY(m.usbh_find_dev(0x413D, 0x2101));
        const usb_endpoint_ptr ep = m.usbh_find_ep(0x83);
        // Putting both arrays in one struct fixes what lies behind the room, and the assertion
        // below rules out padding between them. Separate locals would give no such order.
        struct guarded
        {
            usbh::read_room room;
            std::array<unsigned char, 16> guard;
        } g;
        static_assert(offsetof(guarded, guard) == sizeof(usbh::read_room), "the guard right after the room");
        // The two fills differ from each other and from the extra byte 0x77, so each overwrite
        // shows.
        g.room.fill(0x11);
        g.guard.fill(0x55);
        usb_emu::report sent = padded({0xa5, 6, 1, 2, 3, 0});
        // The padded report is 64 bytes, so this one becomes the 65th, at index 64.
        sent.push_back(0x77);
        emu->queue_in(d, sent);
        QCOMPARE(m.hid_ep_read(ep, g.room, 1000), frame_bytes(sent.begin(), sent.begin() + 64));
        for (std::size_t i = 0; i < g.guard.size(); ++i)
            QVERIFY2(g.guard[i] == 0x55, qPrintable(QStringLiteral("guard byte %1 after the read's room is 0x%2: "
                                                                   "the read wrote past its room of %3 bytes")
                                                        .arg(i)
                                                        .arg(g.guard[i], 2, 16, QLatin1Char('0'))
                                                        .arg(sizeof(usbh::read_room))));
        // Shows that the 65th byte really was written into the room. Without this, the guard check
        // would also pass if the device had sent just 64 bytes.
        QCOMPARE(int(g.room[usbh::report_size]), 0x77);
    }

    // Each search gives back the device held before: handles don't pile up.
    void searches_keep_no_descriptors()
    {
        const int d = emu->add_device();
        usbh m;
        stdout_capture out;
        // The endpoint is a temporary and dies with the expression, so between rounds the device
        // is held by m.usb_dev alone. The && keeps the write from running after a failed search.
        auto round = [&] {
            return m.usbh_find_dev(0x413D, 0x2101) && m.hid_ep_write(m.usbh_find_ep(0x03), {1}) == 64;
        };
        // The first round comes before the count, so whatever libusb opens once and keeps, and the
        // one device still held, are part of the baseline.
        QVERIFY(round());
        const int before = open_fds();
        for (int i = 0; i < 50; ++i)
            QVERIFY(round());
        QCOMPARE(open_fds(), before);
        // One round before the count and 50 after it make 51 reports.
        QCOMPARE(emu->out_reports(d).size(), size_t(51));
    }
};

// No window is shown here, so a QCoreApplication is enough. The moc file has to be included below
// because a class with Q_OBJECT is defined in this source file, not in a header.
ORV_QTEST_MAIN(test_usbh, QCoreApplication)
#include "test_usbh.moc"
