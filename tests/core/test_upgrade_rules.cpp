// run_upgrade, the rules of an upgrade that the window and the command line
// share, against the scripted firmware library double: which drives are
// asked and which is taken, the chip rule, the firmware rule with and
// without force, the lock of one upgrade at a time, an image that does not
// load, and an upgrade that fails. Each case checks the outcome, the drives
// asked in order, the upgrade call, the front end's steps and the rules'
// diagnostic lines.

#include <QtTest>

#include <optional>

#include "diag.h"
#include "fw_double_script.h"
#include "orv_firmware_dll.h"
#include "private_temp.h"
#include "upgrade_lock.h"
#include "upgrade_rules.h"

namespace {

// What the library double and the front end are set to. By default the
// image loads with chip CHIP1 and firmware FW1, drive F alone answers with
// the same, and the upgrade succeeds.
struct upgrade_case
{
    QByteArray answering = "F"; // the drives that answer, each with chip and firmware below
    QByteArray chip = "CHIP1";
    QByteArray firmware = "FW1";
    std::optional<char> only; // the request's drive
    bool force = false;
    bool must_load = false;
    int load_result = 0;
    int upgrade_result = 0;
    bool lock_taken = false; // another upgrade holds the lock
};

using case_change = void (*)(upgrade_case &);

// A front end that writes down its steps ("loaded", "query", "answered",
// "forced" and each progress value) and whether another upgrade could have
// taken the lock while the library's upgrade call ran.
class recording_front : public upgrade_front
{
public:
    explicit recording_front(bool force) : force_(force) {}

    void image_loaded() override { steps << QStringLiteral("loaded"); }
    void query_started() override { steps << QStringLiteral("query"); }
    void drive_answered() override { steps << QStringLiteral("answered"); }
    bool forced() const override
    {
        steps << QStringLiteral("forced");
        return force_;
    }
    void progress(int percent) override
    {
        steps << QString::number(percent);
        const upgrade_lock other;
        lock_free_during_upgrade = lock_free_during_upgrade || other.held();
    }

    mutable QStringList steps;
    bool lock_free_during_upgrade = false;

private:
    bool force_;
};

// The outcome in words, with the library's code where there is one.
QString outcome_text(const upgrade_outcome &out)
{
    using kind = upgrade_outcome::kind;
    QString text;
    switch (out.what) {
    case kind::upgraded:
        text = QStringLiteral("upgraded");
        break;
    case kind::lock_refused:
        text = QStringLiteral("lock refused");
        break;
    case kind::lock_unusable:
        text = QStringLiteral("lock unusable");
        break;
    case kind::image_rejected:
        text = QStringLiteral("image rejected");
        break;
    case kind::no_drive:
        text = QStringLiteral("no drive");
        break;
    case kind::chip_mismatch:
        text = QStringLiteral("chip mismatch");
        break;
    case kind::firmware_mismatch:
        text = QStringLiteral("firmware mismatch");
        break;
    case kind::upgrade_failed:
        text = QStringLiteral("upgrade failed");
        break;
    }
    return out.code != 0 ? text + QStringLiteral(" %1").arg(out.code) : text;
}

QByteArray letter(char c)
{
    return c ? QByteArray(1, c) : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(case_change)

class test_upgrade_rules : public QObject, private fw_double_user
{
    Q_OBJECT

private:
    // The lock of this suite's process only.
    private_temp temp;
    std::optional<orv_firmware_dll> dll;

private slots:
    void initTestCase()
    {
        const QString error = attach_double();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(temp.valid());
        try {
            dll.emplace();
        } catch (const firmware_library_error &e) {
            QFAIL(e.what());
        }
    }

    void run_upgrade_data()
    {
        QTest::addColumn<case_change>("change");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QByteArray>("asked");    // the drives queried, in order
        QTest::addColumn<QByteArray>("taken");    // the outcome's drive
        QTest::addColumn<QByteArray>("upgraded"); // the drive the library's upgrade call got
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("lines"); // "%refusal": the lock's refusal

        const QStringList to_upgrade{"loaded", "query", "answered", "forced", "10", "50", "100"};
        QTest::newRow("the first drive that answers")
            << case_change([](upgrade_case &) {})
            << "upgraded" << QByteArray("DEF") << QByteArray("F") << QByteArray("F") << to_upgrade
            << QStringList{"findded usb drv: F", "checkbox:  False"};
        QTest::newRow("two drives answer: the first in D to K")
            << case_change([](upgrade_case &c) { c.answering = "IG"; })
            << "upgraded" << QByteArray("DEFG") << QByteArray("G") << QByteArray("G") << to_upgrade
            << QStringList{"findded usb drv: G", "checkbox:  False"};
        QTest::newRow("the last drive, K")
            << case_change([](upgrade_case &c) { c.answering = "K"; })
            << "upgraded" << QByteArray("DEFGHIJK") << QByteArray("K") << QByteArray("K") << to_upgrade
            << QStringList{"findded usb drv: K", "checkbox:  False"};
        QTest::newRow("the drive asked for alone")
            << case_change([](upgrade_case &c) { c.answering = "FH"; c.only = 'H'; })
            << "upgraded" << QByteArray("H") << QByteArray("H") << QByteArray("H") << to_upgrade
            << QStringList{"findded usb drv: H", "checkbox:  False"};
        QTest::newRow("the drive asked for does not answer")
            << case_change([](upgrade_case &c) { c.only = 'E'; })
            << "no drive" << QByteArray("E") << QByteArray() << QByteArray() << QStringList{"loaded", "query"}
            << QStringList{"请查询升级设备!"};
        QTest::newRow("no drive answers")
            << case_change([](upgrade_case &c) { c.answering.clear(); })
            << "no drive" << QByteArray("DEFGHIJK") << QByteArray() << QByteArray() << QStringList{"loaded", "query"}
            << QStringList{"请查询升级设备!"};

        // The chip rule comes before force is even asked.
        QTest::newRow("chips differ")
            << case_change([](upgrade_case &c) { c.chip = "CHIP2"; })
            << "chip mismatch" << QByteArray("DEF") << QByteArray("F") << QByteArray()
            << QStringList{"loaded", "query", "answered"} << QStringList{"findded usb drv: F"};
        QTest::newRow("chips differ, forced")
            << case_change([](upgrade_case &c) { c.chip = "CHIP2"; c.force = true; })
            << "chip mismatch" << QByteArray("DEF") << QByteArray("F") << QByteArray()
            << QStringList{"loaded", "query", "answered"} << QStringList{"findded usb drv: F"};
        QTest::newRow("firmware differs")
            << case_change([](upgrade_case &c) { c.firmware = "FW2"; })
            << "firmware mismatch" << QByteArray("DEF") << QByteArray("F") << QByteArray()
            << QStringList{"loaded", "query", "answered", "forced"}
            << QStringList{"findded usb drv: F", "checkbox:  False"};
        QTest::newRow("firmware differs, forced")
            << case_change([](upgrade_case &c) { c.firmware = "FW2"; c.force = true; })
            << "upgraded" << QByteArray("DEF") << QByteArray("F") << QByteArray("F") << to_upgrade
            << QStringList{"findded usb drv: F", "checkbox:  True"};

        // A refusal calls no library function and asks the front end nothing.
        QTest::newRow("another upgrade holds the lock")
            << case_change([](upgrade_case &c) { c.lock_taken = true; })
            << "lock refused" << QByteArray() << QByteArray() << QByteArray() << QStringList()
            << QStringList{"升级出错! %refusal"};

        // Where the image must load (the command line) a failed load ends
        // there; where it need not (the window), the empty identities then
        // meet the chip rule.
        QTest::newRow("image rejected where it must load")
            << case_change([](upgrade_case &c) { c.load_result = 3; c.must_load = true; })
            << "image rejected" << QByteArray() << QByteArray() << QByteArray() << QStringList{"loaded"}
            << QStringList();
        QTest::newRow("image rejected where it need not load")
            << case_change([](upgrade_case &c) { c.load_result = 3; })
            << "chip mismatch" << QByteArray("DEF") << QByteArray("F") << QByteArray()
            << QStringList{"loaded", "query", "answered"} << QStringList{"findded usb drv: F"};

        QTest::newRow("the upgrade fails")
            << case_change([](upgrade_case &c) { c.upgrade_result = 7; })
            << "upgrade failed 7" << QByteArray("DEF") << QByteArray("F") << QByteArray("F") << to_upgrade
            << QStringList{"findded usb drv: F", "checkbox:  False", "升级出错! err=7"};
    }

    void run_upgrade()
    {
        QFETCH(case_change, change);
        QFETCH(QString, outcome);
        QFETCH(QByteArray, asked);
        QFETCH(QByteArray, taken);
        QFETCH(QByteArray, upgraded);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, lines);

        upgrade_case c;
        change(c);
        reset_double("CHIP1", "FW1", 0x1234);
        fw->load_result = c.load_result;
        fw->upgrade_result = c.upgrade_result;
        fw->progress[0] = 10;
        fw->progress[1] = 50;
        fw->progress[2] = 100;
        fw->progress_count = 3;
        for (const char d : c.answering) {
            fw_double_drive &drive = fw->drives[static_cast<unsigned char>(d)];
            drive.result = 0;
            put_id(drive.pid, c.chip);
            put_id(drive.vid, c.firmware);
        }
        upgrade_request request;
        request.image = make_file(QStringLiteral("image.ufw"), "IMAGE");
        request.drive = c.only;
        request.image_must_load = c.must_load;
        recording_front front(c.force);

        upgrade_outcome out;
        QStringList written;
        {
            std::optional<upgrade_lock> other;
            if (c.lock_taken) {
                other.emplace();
                QVERIFY2(other->held(), qPrintable(other->refusal()));
            }
            const diag_capture capture;
            out = ::run_upgrade(*dll, request, front);
            // The rules' own lines; the gateway's line of each library call
            // is test_wrapper's to check.
            for (const QString &line : capture.lines()) {
                if (!line.startsWith(QLatin1String("ORV_")) && !line.startsWith(QLatin1String("ufw file ")))
                    written << line;
            }
        }

        QCOMPARE(outcome_text(out), outcome);
        QCOMPARE(QByteArray(fw->queried, qMin(fw->query_calls, fw_double_max_queries)), asked);
        QCOMPARE(letter(out.drive), taken);
        QCOMPARE(fw->upgrade_calls, upgraded.isEmpty() ? 0 : 1);
        QCOMPARE(letter(fw->upgrade_drv), upgraded);
        QCOMPARE(front.steps, steps);
        lines.replaceInStrings(QStringLiteral("%refusal"), out.refusal);
        QCOMPARE(written, lines);

        if (c.lock_taken) {
            QVERIFY2(out.refusal.startsWith(QStringLiteral("another upgrade is running: process %1 ")
                                                .arg(QCoreApplication::applicationPid())),
                     qPrintable(out.refusal));
            QCOMPARE(fw->load_calls + fw->crc_calls + fw->pidvid_calls + fw->query_calls + fw->upgrade_calls, 0);
        }
        if (!upgraded.isEmpty()) {
            QVERIFY2(!fw->upgrade_erase_all && fw->upgrade_reset, "the upgrade is erase-all off, reset on");
            QVERIFY2(!front.lock_free_during_upgrade, "the lock was free while the library's upgrade call ran");
        }
        const upgrade_lock after;
        QVERIFY2(after.held(), qPrintable(QStringLiteral("the lock is held after the upgrade: ") + after.refusal()));
    }
};

QTEST_GUILESS_MAIN(test_upgrade_rules)
#include "test_upgrade_rules.moc"
