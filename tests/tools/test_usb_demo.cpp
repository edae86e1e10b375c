// The emulated-device runner (orv_usb_demo) as `make run` uses it: a boot
// button pressed in the real window under the runner reaches the emulated
// device, which shows the frame it received; the runner ends with its child's
// status and leaves no umockdev testbed behind, however the child ends.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

struct run_result
{
    bool finished = false;
    int exit_code = -1;
    QStringList out; // the child's standard output, passed through
    QStringList err; // the runner's lines and the child's standard error
    QStringList left_behind; // umockdev testbeds left in the temporary folder
};

QStringList lines_of(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Runs the runner with `args` in the working directory, its temporary files
// (umockdev's testbed) in a folder of their own. With `terminate_on`, the
// runner gets SIGTERM once its child printed that line.
run_result run_demo(const QStringList &args, const QString &path_var = QString(),
                    const QString &terminate_on = QString())
{
    run_result r;
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return r;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    if (!path_var.isNull())
        env.insert(QStringLiteral("PATH"), path_var);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORV_USB_DEMO_PATH), args);
    if (!p.waitForStarted(30000))
        return r;
    QByteArray out;
    if (!terminate_on.isEmpty()) {
        QElapsedTimer t;
        t.start();
        while (!out.contains(terminate_on.toUtf8()) && t.elapsed() < 60000 && p.state() == QProcess::Running) {
            p.waitForReadyRead(1000);
            out += p.readAllStandardOutput();
        }
        p.terminate();
    }
    r.finished = p.waitForFinished(120000);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(30000);
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = lines_of(out + p.readAllStandardOutput());
    r.err = lines_of(p.readAllStandardError());
    // (Qt in the child may leave its runtime folder there; that's not ours.)
    r.left_behind = QDir(tmp.path()).entryList({QStringLiteral("umockdev.*")}, QDir::AllEntries | QDir::Hidden);
    return r;
}

} // namespace

class test_usb_demo : public QObject
{
    Q_OBJECT

private slots:
    void boot_button_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("out_line"); // the runner's line for the frame; empty: none
        QTest::addColumn<int>("not_found");    // "Device not find:" lines of the child

        QTest::newRow("default device") << QStringList() << "boot_Button" << 0 << "进入boot成功"
                                        << "[emulated 413d:2101] OUT a5 05 05 03 00 (+59 zero bytes)" << 0;
        // The program passes over the first four product ids, then detaches
        // the kernel driver for its claim.
        QTest::newRow("mcu, last product id, kernel driver bound")
            << QStringList{"--pid", "0x2106", "--kernel-driver"} << "mcu_boot_Button" << 0 << "mcu 进入boot成功"
            << "[emulated 413d:2106] OUT a5 05 05 83 00 (+59 zero bytes)" << 4;
        QTest::newRow("no device") << QStringList{"--no-device"} << "boot_Button" << 1 << "进入boot失败" << QString()
                                   << 5;
    }

    void boot_button()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, button);
        QFETCH(int, status);
        QFETCH(QString, label);
        QFETCH(QString, out_line);
        QFETCH(int, not_found);

        const run_result r = run_demo(options + QStringList{"--", QStringLiteral(BOOT_PRESS_PATH), button});
        QVERIFY2(r.finished, "the runner did not end");
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(r.exit_code == status, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        QVERIFY2(r.out.contains("boot_info_label: " + label), qPrintable(all));
        QCOMPARE(r.out.filter(QRegularExpression("^Device not find:")).size(), not_found);

        const QStringList reports = r.err.filter(QRegularExpression(R"(^\[emulated [0-9a-f]{4}:[0-9a-f]{4}\] OUT )"));
        if (out_line.isEmpty()) {
            QVERIFY2(reports.isEmpty(), qPrintable(all));
            QVERIFY2(!r.err.filter("no USB device attached").isEmpty(), qPrintable(all));
        } else {
            QVERIFY2(reports == QStringList{out_line}, qPrintable(all));
            // The emulated device's lines stay out of the tool's own output.
            QVERIFY(r.out.filter("[emulated").isEmpty());
        }
        QCOMPARE(r.left_behind, QStringList());
    }

    // --upgrade-drive: the drive folder shows up only once the device
    // received the enter-boot command, and stays after the runner.
    void upgrade_drive_after_enter_boot()
    {
        QDir here;
        QVERIFY(here.mkpath("drives/G"));
        const QString script = "test ! -e drives/G || exit 9; \"$0\" boot_Button || exit; "
                               "test -d drives/G && echo 'drive G shown'";
        const run_result r = run_demo({"--upgrade-drive", "drives/G", "--", "/bin/sh", "-c", script, BOOT_PRESS_PATH});
        QVERIFY2(r.finished, "the runner did not end");
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(r.exit_code == 0, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        QVERIFY2(r.out.contains("drive G shown"), qPrintable(all));
        QVERIFY2(r.err.contains("[emulated 413d:2101] enters its upgrade mode: drive drives/G appears"), qPrintable(all));
        QVERIFY(here.exists("drives/G"));
        QVERIFY(QDir("drives").entryList({".G*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }

    void ends_like_its_child_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("terminate");
        QTest::addColumn<bool>("without_wrapper");
        QTest::addColumn<int>("status");

        QTest::newRow("exit status") << "exit 7" << false << false << 7;
        QTest::newRow("child killed") << "kill -KILL $$" << false << false << 128 + SIGKILL;
        // SIGTERM to the runner reaches the child, which ends by it.
        QTest::newRow("runner terminated") << "echo ready; exec sleep 60" << true << false << 128 + SIGTERM;
        // Without umockdev-wrapper the command still runs, without the device.
        QTest::newRow("no umockdev-wrapper") << "exit 7" << false << true << 7;
    }

    void ends_like_its_child()
    {
        QFETCH(QString, script);
        QFETCH(bool, terminate);
        QFETCH(bool, without_wrapper);
        QFETCH(int, status);

        QTemporaryDir empty_path;
        QVERIFY(empty_path.isValid());
        const run_result r = run_demo({"--", "/bin/sh", "-c", script},
                                      without_wrapper ? empty_path.path() : QString(),
                                      terminate ? QStringLiteral("ready") : QString());
        QVERIFY2(r.finished, "the runner did not end");
        QVERIFY2(r.exit_code == status, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(r.err.join('\n'))));
        const QString said = without_wrapper ? "umockdev-wrapper not found" : "[emulated 413d:2101] attached:";
        QVERIFY2(!r.err.filter(said).isEmpty(), qPrintable(r.err.join('\n')));
        QCOMPARE(r.left_behind, QStringList());
    }
};

QTEST_GUILESS_MAIN(test_usb_demo)
#include "test_usb_demo.moc"
