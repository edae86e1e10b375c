// usb_thread: discovery over the product id list, sending,
// and the reader with replies, dropped reports and rediscovery, against the
// emulated device.

#include <QElapsedTimer>
#include <QtTest>

#include <libusb.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qtest_report.h"
#include "stdout_capture.h"
#include "emulated_devices.h"
#include "usb_emulator.h"
#include "usb_thread.h"

using usb_emu::device_spec;
using usb_emu::endpoints;
using usb_emu::usb_emulator;

Q_DECLARE_METATYPE(frame_bytes)
Q_DECLARE_METATYPE(std::vector<device_spec>)

// Every listing of the attached devices the program asks libusb for,
// counted on its way to libusb (the program's calls bind to this definition).
std::atomic<int> device_lists{0};

extern "C" ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    using list_fn = ssize_t (*)(libusb_context *, libusb_device ***);
    static const auto real = reinterpret_cast<list_fn>(dlsym(RTLD_NEXT, "libusb_get_device_list"));
    ++device_lists;
    return real(ctx, list);
}

namespace {

constexpr uint16_t vendor = 0x413D;

QString found_line(uint16_t pid)
{
    return QStringLiteral("find usb Device:vid=413d,pid=%1.").arg(pid, 0, 16);
}

QString not_found_line(uint16_t pid)
{
    return QStringLiteral("Device not find:vid=413d,pid=%1.").arg(pid, 0, 16);
}

// The search lines of a discovery: found, not found and error texts, without
// the endpoint lines.
QStringList search_lines(const QStringList &lines)
{
    QStringList out;
    for (const QString &l : lines)
        if (!l.startsWith(QLatin1String("intf_num:")) && !l.startsWith(QLatin1String("epout:")))
            out << l;
    return out;
}

// Next in_q event within the wait, skipping none.
std::optional<channel_event> next_event(usb_thread &ch, int ms = 3000)
{
    return ch.in_q.take_for(std::chrono::milliseconds(ms));
}

// Waits for a discovery with this outcome on in_q, skipping frames and
// other outcomes.
bool wait_discovery(usb_thread &ch, bool outcome, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        std::optional<channel_event> e = ch.in_q.take_for(std::chrono::milliseconds(ms - t.elapsed()));
        if (e && std::holds_alternative<bool>(*e) && std::get<bool>(*e) == outcome)
            return true;
    }
    return false;
}

} // namespace

class test_channel : public QObject
{
    Q_OBJECT

    std::unique_ptr<usb_emulator> emu;

private slots:
    void init()
    {
        if (!usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
        emu = std::make_unique<usb_emulator>();
    }
    void cleanup() { emu.reset(); }

    // The wildcard tries the ids in list order and takes the first device
    // that is present and can be configured, on one listing of the devices.
    void wildcard_order_data()
    {
        QTest::addColumn<std::vector<device_spec>>("devices");
        QTest::addColumn<int>("winner"); // index into devices, -1 for none
        QTest::addColumn<QStringList>("lines");
        const QString other = QString::fromUtf8(libusb_strerror(LIBUSB_ERROR_OTHER));
        QTest::newRow("none") << std::vector<device_spec>{} << -1
                              << QStringList{not_found_line(0x2101), not_found_line(0x2107), not_found_line(0x2103),
                                             not_found_line(0x2104), not_found_line(0x2106)};
        QTest::newRow("last id only") << std::vector<device_spec>{spec_with(0x2106)} << 0
                                      << QStringList{not_found_line(0x2101), not_found_line(0x2107),
                                                     not_found_line(0x2103), not_found_line(0x2104),
                                                     found_line(0x2106)};
        QTest::newRow("list order, not attach order")
            << std::vector<device_spec>{spec_with(0x2106), spec_with(0x2104), spec_with(0x2103)} << 2
            << QStringList{not_found_line(0x2101), not_found_line(0x2107), found_line(0x2103)};
        QTest::newRow("unconfigurable under the first id passed over")
            << std::vector<device_spec>{spec_with(0x2101, endpoints::both, true), spec_with(0x2107)} << 1
            << QStringList{other, found_line(0x2107)};
    }
    void wildcard_order()
    {
        QFETCH(std::vector<device_spec>, devices);
        QFETCH(int, winner);
        QFETCH(QStringList, lines);
        for (const device_spec &d : devices)
            emu->add_device(d);
        usb_thread ch(vendor, any_pid, 0x83, 0x03);
        stdout_capture out;
        const int lists_before = device_lists;
        QCOMPARE(ch.find_usb_dev(), winner >= 0);
        QCOMPARE(search_lines(out.lines()), lines);
        QCOMPARE(device_lists - lists_before, 1);
        QCOMPARE(ch.in_q.try_take(), std::optional<channel_event>(winner >= 0));

        out.clear();
        const send_result r = ch.hw_send_cmd(5, 3);
        QCOMPARE(r.sent, winner >= 0);
        QVERIFY(!r.reply);
        QCOMPARE(out.lines(), winner >= 0 ? QStringList{"cmd out: a5 05 05 03 00"} : QStringList{});
        for (int i = 0; i < int(devices.size()); ++i) {
            const auto expected = i == winner ? std::vector<frame_bytes>{padded({0xa5, 5, 5, 3, 0})}
                                              : std::vector<frame_bytes>{};
            QCOMPARE(emu->out_reports(i), expected);
        }
    }

    // Sending needs only the OUT endpoint.
    void out_without_in()
    {
        const int d = emu->add_device(spec_with(0x2101, endpoints::out_only));
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        QVERIFY(!ch.find_usb_dev());
        QVERIFY(ch.ep_out.load());
        QVERIFY(!ch.ep_in.load());
        QCOMPARE(ch.in_q.try_take(), std::optional<channel_event>(false));
        const send_result r = ch.hw_send_cmd(5, 0x83);
        QVERIFY(r.sent);
        QCOMPARE(emu->out_reports(d), std::vector<frame_bytes>{padded({0xa5, 5, 5, 0x83, 0})});
    }

    void failed_send()
    {
        const int d = emu->add_device();
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        QVERIFY(ch.find_usb_dev());
        out.clear();
        emu->fail_out(d, 3);
        const send_result r = ch.hw_send_cmd(5, 3);
        QVERIFY(!r.sent);
        QVERIFY(!r.reply);
        const QString pipe = QString::fromUtf8(libusb_strerror(LIBUSB_ERROR_PIPE));
        QCOMPARE(out.lines(), (QStringList{pipe, pipe, pipe, "发送失败! a5 05 05 03 00"}));
        QCOMPARE(int(ch.ack_cmd), 255);
    }

    // A payload that fits no report goes out not at all, as a failed send.
    void oversized_payload_not_sent()
    {
        const int d = emu->add_device();
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        QVERIFY(ch.find_usb_dev());
        out.clear();
        const send_result r = ch.hw_send_cmd(1, 2, frame_bytes(60, 0x11));
        QVERIFY(!r.sent);
        QVERIFY(!r.reply);
        QCOMPARE(out.lines(), QStringList{"发送失败! 01 02 (60-byte payload, at most 59 fit one report)"});
        QCOMPARE(int(ch.ack_cmd), 255);
        QCOMPARE(emu->out_reports(d), std::vector<frame_bytes>{});
        // The channel goes on: a frame that fits is sent next.
        QVERIFY(ch.hw_send_cmd(5, 3, frame_bytes(59, 0x22)).sent);
        QCOMPARE(emu->out_reports(d).size(), size_t(1));
    }

    // Frames left over from earlier replies are logged and dropped.
    void stale_acks_dropped()
    {
        const int d = emu->add_device();
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        QVERIFY(ch.find_usb_dev());
        out.clear();
        ch.ack_q.put({0xa5, 3, 1});
        ch.ack_q.put({});
        QVERIFY(ch.hw_send_cmd(5, 3).sent);
        QCOMPARE(out.lines(), (QStringList{"invalid ack: a5 03 01", "invalid ack: ", "cmd out: a5 05 05 03 00"}));
        QCOMPARE(ch.ack_q.size(), size_t(0));
        QCOMPARE(emu->out_reports(d).size(), size_t(1));
    }

    // Reports reach in_q cut to their length; short ones are dropped.
    void reader_queues_frames()
    {
        const int d = emu->add_device();
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        ch.start();
        QVERIFY(wait_discovery(ch, true));
        emu->queue_in(d, {0xa5, 3, 1, 2});                  // 4 bytes: dropped
        emu->queue_in(d, padded({0xa5, 3, 0x11, 0x22, 0x33})); // cut to 3 bytes
        emu->queue_in(d, padded({0xa5, 0, 5, 6, 7}));         // empty frame
        QCOMPARE(next_event(ch), std::optional<channel_event>(frame_bytes{0xa5, 3, 0x11}));
        QCOMPARE(next_event(ch), std::optional<channel_event>(frame_bytes{}));
        ch.stop();
        QCOMPARE(ch.in_q.size(), size_t(0));
        QCOMPARE(ch.ack_q.size(), size_t(0)); // nothing awaited
        const QStringList in_lines = out.lines().filter(QStringLiteral("cmd in:"));
        QCOMPARE(in_lines, (QStringList{"cmd in:0x11 0x22 0x33", "cmd in:0x5 0x6 0x7"}));
    }

    // libusb's Windows HID backend writes and counts 65 bytes for a 64-byte
    // read: the reader has room for them and hands on the report's 64.
    void reader_bounds_a_longer_transfer()
    {
        device_spec s;
        s.in_extra_byte = true;
        const int d = emu->add_device(s);
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        ch.start();
        QVERIFY(wait_discovery(ch, true));
        // Byte 1 beyond the report: the frame is the whole of what was handed on.
        usb_emu::report sent = padded({0xa5, 0xff, 1, 2, 3});
        sent.push_back(0x77);
        emu->queue_in(d, sent);
        QCOMPARE(next_event(ch), std::optional<channel_event>(frame_bytes(sent.begin(), sent.begin() + 64)));
        ch.stop();
    }

    // The device answers each command it receives with `answer`.
    void replies_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<frame_bytes>("answer"); // empty: the device stays silent
        QTest::addColumn<bool>("replied");
        QTest::addColumn<frame_bytes>("reply");
        QTest::newRow("reply cut to its length") << 1 << padded({0xa5, 6, 1, 0, 7, 0}) << true
                                                 << frame_bytes{0xa5, 6, 1, 0, 7, 0};
        QTest::newRow("byte 1 = 0: empty reply") << 2 << padded({0xa5, 0, 2, 0, 0}) << true << frame_bytes{};
        QTest::newRow("other command byte still the reply")
            << 1 << padded({0xa5, 3, 9, 9, 0}) << true << frame_bytes{0xa5, 3, 9};
        QTest::newRow("no reply: none after the time-out") << 1 << frame_bytes{} << false << frame_bytes{};
        QTest::newRow("command 5 waits for nothing") << 5 << padded({0xa5, 5, 5, 3, 0}) << false << frame_bytes{};
    }
    void replies()
    {
        QFETCH(int, cmd);
        QFETCH(frame_bytes, answer);
        QFETCH(bool, replied);
        QFETCH(frame_bytes, reply);
        const int d = emu->add_device();
        if (!answer.empty()) {
            usb_emulator *e = emu.get();
            emu->set_out_hook([e, answer](int dev, const usb_emu::report &) { e->queue_in(dev, answer); });
        }
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        ch.start();
        QVERIFY(wait_discovery(ch, true));
        out.clear();
        QElapsedTimer t;
        t.start();
        // A generous wait where a reply comes, so a loaded machine still sees it.
        const int timeout = answer.empty() ? 300 : 5000;
        const send_result r = ch.hw_send_cmd(static_cast<uint8_t>(cmd), 0, {}, timeout);
        const qint64 elapsed = t.elapsed();
        QVERIFY(r.sent);
        QCOMPARE(bool(r.reply), replied);
        if (replied)
            QCOMPARE(*r.reply, reply);
        if (cmd != 5 && !replied) {
            QVERIFY(elapsed >= timeout);
            QVERIFY(out.lines().contains(QString())); // the time-out's empty line
        }
        QCOMPARE(int(ch.ack_cmd), 255);
        if (cmd == 5) // the answer reaches in_q all the same
            QVERIFY(next_event(ch));
        ch.stop();
        QCOMPARE(emu->out_reports(d).size(), size_t(1));
    }

    // A reply ends the wait as soon as it is there: one the device sends a
    // little after the command, and one that reaches the reader before the
    // write of the command has returned (the device answers while the report
    // goes out, and the write completes only once the reader took the answer).
    void reply_ends_the_wait_data()
    {
        QTest::addColumn<bool>("before_write_returns");
        QTest::addColumn<int>("delay_ms"); // after the report reached the device
        QTest::newRow("before the write returns") << true << 0;
        QTest::newRow("200 ms after the command") << false << 200;
    }
    void reply_ends_the_wait()
    {
        QFETCH(bool, before_write_returns);
        QFETCH(int, delay_ms);
        const int d = emu->add_device();
        const frame_bytes answer = padded({0xa5, 6, 1, 0, 7, 0});
        if (before_write_returns)
            emu->answer_before_out_completes(d, answer);
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        ch.start();
        QVERIFY(wait_discovery(ch, true));
        out.clear();
        std::thread device;
        if (!before_write_returns) {
            device = std::thread([&] {
                if (emu->wait_out(d, 1, std::chrono::seconds(30))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                    emu->queue_in(d, answer);
                }
            });
        }
        constexpr int timeout = 8000;
        QElapsedTimer t;
        t.start();
        const send_result r = ch.hw_send_cmd(1, 0, {}, timeout);
        const qint64 elapsed = t.elapsed();
        if (device.joinable())
            device.join();
        ch.stop();
        const QStringList lines = out.lines();
        QVERIFY(r.sent);
        QVERIFY2(r.reply, qPrintable("the device's reply did not reach the command waiting for it:\n" + lines.join('\n')));
        QCOMPARE(*r.reply, (frame_bytes{0xa5, 6, 1, 0, 7, 0}));
        if (before_write_returns) {
            const int in_at = lines.indexOf(QStringLiteral("cmd in:0x1 0x0 0x7"));
            const int out_at = lines.indexOf(QStringLiteral("cmd out: a5 05 01 00 00"));
            QVERIFY2(in_at >= 0 && in_at < out_at,
                     qPrintable("the reply was to arrive before the write returned:\n" + lines.join('\n')));
        }
        QVERIFY(elapsed >= delay_ms);
        QVERIFY2(elapsed < timeout / 2,
                 qPrintable(QStringLiteral("the reply came %1 ms after the command, yet hw_send_cmd returned it only "
                                           "after %2 ms of its %3 ms time-out: its wait was not woken")
                                .arg(delay_ms)
                                .arg(elapsed)
                                .arg(timeout)));
    }

    // An input/output error or a vanished device makes the reader discover
    // again; it finds the device that is attached by then.
    void reader_rediscovers_data()
    {
        QTest::addColumn<bool>("unplug");
        QTest::addColumn<QString>("line");
        QTest::newRow("input/output error") << false << "USB transfer error: LIBUSB_ERROR_IO "
                                                            + QString::fromUtf8(libusb_strerror(LIBUSB_ERROR_IO))
                                                            + " -1";
        QTest::newRow("device vanished") << true << "USB transfer error: LIBUSB_ERROR_NO_DEVICE "
                                                        + QString::fromUtf8(libusb_strerror(LIBUSB_ERROR_NO_DEVICE))
                                                        + " -4";
    }
    void reader_rediscovers()
    {
        QFETCH(bool, unplug);
        QFETCH(QString, line);
        const int first = emu->add_device();
        usb_thread ch(vendor, 0x2101, 0x83, 0x03);
        stdout_capture out;
        ch.start();
        QVERIFY(wait_discovery(ch, true));
        int now = first;
        if (unplug) {
            emu->unplug(first);
            QVERIFY(wait_discovery(ch, false));
            now = emu->add_device(); // plugged in again, under a new address
        } else {
            emu->fail_in(first, 1);
        }
        QVERIFY(wait_discovery(ch, true));
        emu->queue_in(now, padded({0xa5, 5, 1, 2, 3}));
        QCOMPARE(next_event(ch), std::optional<channel_event>(frame_bytes{0xa5, 5, 1, 2, 3}));
        ch.stop();
        QVERIFY2(out.lines().contains(line), qPrintable(out.lines().join('\n')));
    }

    // Each boot press discovers anew and claims the device again, also while
    // the kernel's HID driver is bound whenever the device is free.
    void repeated_discovery_and_send()
    {
        device_spec s;
        s.kernel_driver = true;
        const int d = emu->add_device(s);
        usb_thread ch(vendor, any_pid, 0x83, 0x03);
        stdout_capture out;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(ch.find_usb_dev());
            QVERIFY(ch.hw_send_cmd(5, 3).sent);
        }
        QCOMPARE(emu->out_reports(d).size(), size_t(3));
        ch.ep_out.store({});
        ch.ep_in.store({});
        ch.usbm.release_device();
        QVERIFY(emu->driver_bound(d));
    }

    // A started reader ends when the channel goes, also while it waits
    // between searches for a device that isn't there.
    void stop_while_searching()
    {
        stdout_capture out;
        auto ch = std::make_unique<usb_thread>(vendor, 0x2101, 0x83, 0x03);
        ch->start();
        QVERIFY(wait_discovery(*ch, false));
        ch.reset();
    }
};

ORV_QTEST_MAIN(test_channel, QCoreApplication)
#include "test_channel.moc"
