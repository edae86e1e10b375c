// The command frame and its report, without a device: the frame built from
// a command and its payload, a received report cut to its frame, the counts
// that mean a whole report went out, and the frame's bytes as lines show them.

#include <QtTest>

#include "usb_frame.h"

Q_DECLARE_METATYPE(frame_bytes)

namespace {

// `r` filled up with zero bytes to one 64-byte report.
frame_bytes padded(frame_bytes r)
{
    r.resize(usb_report_size, 0);
    return r;
}

} // namespace

class test_usb_frame : public QObject
{
    Q_OBJECT

private slots:
    void frame_format_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<int>("sub_cmd");
        QTest::addColumn<frame_bytes>("payload");
        QTest::addColumn<frame_bytes>("frame");
        QTest::newRow("no payload") << 5 << 3 << frame_bytes{} << frame_bytes{0xa5, 5, 5, 3, 0};
        QTest::newRow("3-byte payload") << 1 << 2 << frame_bytes{0xaa, 0xbb, 0xcc}
                                        << frame_bytes{0xa5, 8, 1, 2, 0xaa, 0xbb, 0xcc, 0};
        QTest::newRow("59-byte payload, a full report")
            << 7 << 0 << frame_bytes(59, 0x11) << [] {
                   frame_bytes f = {0xa5, 64, 7, 0};
                   f.insert(f.end(), 59, 0x11);
                   f.push_back(0);
                   return f;
               }();
        // Longer frames fit no report: refused, never sent with a length
        // byte that is wrong (256 bytes would wrap to 0x00).
        QTest::newRow("60-byte payload: refused") << 7 << 0 << frame_bytes(60, 0x11) << frame_bytes{};
        QTest::newRow("250-byte payload: refused") << 7 << 0 << frame_bytes(250, 0x11) << frame_bytes{};
        QTest::newRow("251-byte payload: refused") << 7 << 0 << frame_bytes(251, 0x11) << frame_bytes{};
        QTest::newRow("300-byte payload: refused") << 7 << 0 << frame_bytes(300, 0x11) << frame_bytes{};
    }
    void frame_format()
    {
        QFETCH(int, cmd);
        QFETCH(int, sub_cmd);
        QFETCH(frame_bytes, payload);
        QFETCH(frame_bytes, frame);
        QCOMPARE(build_frame(static_cast<uint8_t>(cmd), static_cast<uint8_t>(sub_cmd), payload), frame);
    }

    void cut_to_length_data()
    {
        QTest::addColumn<frame_bytes>("report");
        QTest::addColumn<frame_bytes>("frame");
        QTest::newRow("byte 1 = 3") << padded({0xa5, 3, 1, 2, 3}) << frame_bytes{0xa5, 3, 1};
        QTest::newRow("byte 1 = 0") << padded({0xa5, 0, 1, 2, 3}) << frame_bytes{};
        QTest::newRow("byte 1 = 6") << padded({0xa5, 6, 1, 2, 3, 0}) << frame_bytes{0xa5, 6, 1, 2, 3, 0};
        QTest::newRow("byte 1 beyond the data") << frame_bytes{0xa5, 200, 1, 2, 3}
                                                << frame_bytes{0xa5, 200, 1, 2, 3};
    }
    void cut_to_length()
    {
        QFETCH(frame_bytes, report);
        QFETCH(frame_bytes, frame);
        QCOMPARE(cut_frame(report), frame);
    }

    // libusb counts 64 for the report; its Windows HID backend counts 65.
    void sent_count_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("sent");
        QTest::newRow("64") << 64 << true;
        QTest::newRow("65 with report id") << 65 << true;
        QTest::newRow("63") << 63 << false;
        QTest::newRow("0 after failures") << 0 << false;
    }
    void sent_count()
    {
        QFETCH(int, count);
        QFETCH(bool, sent);
        QCOMPARE(report_sent(count), sent);
    }

    void text_data()
    {
        QTest::addColumn<frame_bytes>("frame");
        QTest::addColumn<QString>("text");
        QTest::newRow("boot") << frame_bytes{0xa5, 5, 5, 3, 0} << QStringLiteral("a5 05 05 03 00");
        QTest::newRow("mcu boot") << frame_bytes{0xa5, 5, 5, 0x83, 0} << QStringLiteral("a5 05 05 83 00");
        QTest::newRow("empty") << frame_bytes{} << QString();
    }
    void text()
    {
        QFETCH(frame_bytes, frame);
        QFETCH(QString, text);
        QCOMPARE(frame_text(frame), text);
    }
};

QTEST_GUILESS_MAIN(test_usb_frame)
#include "test_usb_frame.moc"
