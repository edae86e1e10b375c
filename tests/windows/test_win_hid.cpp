// The parts of the HID listing that read ids and capabilities without
// Windows: fields of device paths and hardware ids, and the report ID rule.
// Runs on every system; the listing itself is tested under Wine against the
// emulated device (hid_listing.sh), and elsewhere there is none.

#include <QtTest>

#include "hid_listing.h"
#include "platform/hid_stack.h"

// Feeds literal strings and numbers to the functions that read ids and capabilities, and compares
// the results. device_id_field takes one hex field out of an id, interface_number_of reads the
// interface from a path and falls back on a list of ids, and two further functions turn
// capabilities or an output length into hid_report_ids. Where a slot has a _data partner, Qt runs
// the partner first and then the slot once per row, with QFETCH reading columns by name. The enum
// is declared as a metatype because test columns hold their values as QVariant.
Q_DECLARE_METATYPE(hid_report_ids)

class test_win_hid : public QObject
{
    Q_OBJECT

private slots:
    void id_field_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("digits");
        QTest::addColumn<int>("expected");

        // The field names here are in lower case while the keys below are in upper case, so these
        // rows pass only if case is ignored.
        const QString path = QStringLiteral(
            "\\\\?\\hid#vid_413d&pid_2101&mi_01#8&2c9b3f1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
        QTest::newRow("path: interface") << path << "MI" << 2 << 1;
        QTest::newRow("path: vendor") << path << "VID" << 4 << 0x413D;
        QTest::newRow("path: product") << path << "PID" << 4 << 0x2101;
        QTest::newRow("hardware id, upper case") << "HID\\VID_413D&PID_2101&MI_00" << "mi" << 2 << 0;
        // The field ends at a backslash instead of the end of the text, and its digits are hex: 0A
        // gives 10.
        QTest::newRow("instance id, field before the instance")
            << "USB\\VID_413D&PID_2101&MI_0A\\7&1b2c&0&0000" << "MI" << 2 << 10;
        QTest::newRow("single-interface device") << "HID\\VID_413D&PID_2101\\6&2f0e&0&0000" << "MI" << 2 << -1;
        // The digit count is exact. With 2 asked for, MI_0 is too short and MI_001 too long, and
        // both give -1 instead of a partial number.
        QTest::newRow("too few digits") << "HID\\VID_413D&PID_2101&MI_0" << "MI" << 2 << -1;
        QTest::newRow("too many digits") << "HID\\VID_413D&PID_2101&MI_001" << "MI" << 2 << -1;
        QTest::newRow("not hex") << "HID\\VID_413D&PID_2101&MI_0G" << "MI" << 2 << -1;
        // QString::toInt accepts a leading plus, so "+1" would pass as 1 unless the characters
        // themselves are checked.
        QTest::newRow("sign is no digit") << "HID\\VID_413D&PID_2101&MI_+1" << "MI" << 2 << -1;
        // XMI_05 contains the text MI_05. The search has to pass over it and go on, giving 2 and
        // not 5 or -1.
        QTest::newRow("inside another field, then its own")
            << "HID\\VID_413D&XMI_05&PID_2101&MI_02" << "MI" << 2 << 2;
        QTest::newRow("Bluetooth form has no VID_ field")
            << "\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002045e_pid&0b13#9&1&0#{4d1e55b2}"
            << "VID" << 4 << -1;
        QTest::newRow("empty id") << "" << "MI" << 2 << -1;
    }
    void id_field()
    {
        QFETCH(QString, id);
        QFETCH(QString, key);
        QFETCH(int, digits);
        QFETCH(int, expected);
        const int got = device_id_field(id, key, digits);
        QVERIFY2(got == expected, qPrintable(QStringLiteral("%1 in \"%2\": %3, expected %4")
                                                 .arg(key, id)
                                                 .arg(got)
                                                 .arg(expected)));
    }

    void interface_number()
    {
        // Both ids say 3 while the first path says 1, so the result shows which source was used.
        const QStringList ids = {QStringLiteral("HID\\VID_413D&PID_2101&REV_0100&MI_03"),
                                 QStringLiteral("HID\\VID_413D&PID_2101&MI_03")};
        QCOMPARE(interface_number_of(QStringLiteral("\\\\?\\hid#vid_413d&pid_2101&mi_01#x#{g}"), ids), 1);
        QCOMPARE(interface_number_of(QStringLiteral("\\\\?\\hid#vid_413d&pid_2101#x#{g}"), ids), 3);
        // With the field in neither the path nor the ids, the answer is -1, which cannot be
        // confused with the valid interface 0.
        QCOMPARE(interface_number_of(QStringLiteral("\\\\?\\hid#vid_413d&pid_2101#x#{g}"),
                                     {QStringLiteral("HID\\VID_413D&PID_2101")}),
                 -1);
    }

    void report_ids_data()
    {
        QTest::addColumn<QVector<int>>("caps");
        QTest::addColumn<int>("output_length");
        QTest::addColumn<hid_report_ids>("from_caps");
        QTest::addColumn<hid_report_ids>("from_length");

        QTest::newRow("64-byte reports, no IDs") << QVector<int>{0, 0} << 65 << hid_report_ids::none
                                                 << hid_report_ids::none;
        // The two rules are checked apart and may disagree: the 2 among the capabilities means
        // numbered reports, while length 65 alone still gives none.
        QTest::newRow("one numbered report") << QVector<int>{0, 2} << 65 << hid_report_ids::numbered
                                             << hid_report_ids::none;
        // An empty list is unknown, not none: it takes at least one capability, with every ID
        // zero, to say that there are no IDs.
        QTest::newRow("no capabilities") << QVector<int>{} << 65 << hid_report_ids::unknown << hid_report_ids::none;
        QTest::newRow("another length tells nothing")
            << QVector<int>{} << 64 << hid_report_ids::unknown << hid_report_ids::unknown;
        QTest::newRow("no output report") << QVector<int>{} << 0 << hid_report_ids::unknown
                                          << hid_report_ids::unknown;
    }
    void report_ids()
    {
        QFETCH(QVector<int>, caps);
        QFETCH(int, output_length);
        QFETCH(hid_report_ids, from_caps);
        QFETCH(hid_report_ids, from_length);
        QVERIFY2(report_ids_from_caps(caps) == from_caps, "report IDs from the capabilities");
        QVERIFY2(report_ids_from_output_length(output_length) == from_length, "report IDs from the output length");
    }

#ifndef _WIN32
    // Outside Windows there is no HID stack to list or write through.
    void listing_is_windows_only() { QVERIFY2(!system_boot_hid_stack(), "a HID stack outside Windows"); }
#endif
};

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(test_win_hid)
#include "test_win_hid.moc"
