// The emulated-device runner (orv_usb_demo) as `make run` uses it: a boot
// button pressed in the real window under the runner reaches the emulated
// device, which shows the frame it received; the runner ends with its child's
// status and leaves no umockdev testbed behind, however the child ends; and
// however the runner itself ends, nothing it started stays running, and what
// a killed runner left is removed by its next start.

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>

#include <signal.h>

#include "run_program.h"
#include "test_files.h"

namespace {

struct demo_run
{
    bool finished = false;
    QString failure; // when not finished: it could not start, or did not end
    int exit_code = -1;
    qint64 pid = 0;  // the runner's
    QStringList out; // the child's standard output, passed through
    QStringList err; // the runner's lines and the child's standard error
    QStringList left_behind; // umockdev testbeds left in the temporary folder
    QList<qint64> below;     // the processes below the runner when it got the signal
};

QStringList lines_of(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Fields of /proc/<pid>/stat after the command name: state, parent, ...;
// empty when there is no such process.
QList<QByteArray> stat_of(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ');
}

// Every process below `root`, from /proc.
QList<qint64> descendants(qint64 root)
{
    QMultiMap<qint64, qint64> children;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        const QList<QByteArray> fields = ok ? stat_of(pid) : QList<QByteArray>();
        if (fields.size() > 1)
            children.insert(fields[1].toLongLong(), pid);
    }
    QList<qint64> out, todo{root};
    while (!todo.isEmpty()) {
        const QList<qint64> next = children.values(todo.takeFirst());
        out += next;
        todo += next;
    }
    return out;
}

// A zombie counts as gone: it runs no more, and orphans may wait long for
// their reaping where the first process of the machine doesn't reap.
bool running(qint64 pid)
{
    const QList<QByteArray> fields = stat_of(pid);
    return !fields.isEmpty() && fields[0] != "Z" && fields[0] != "X";
}

QString pid_list(const QList<qint64> &pids)
{
    QStringList l;
    for (qint64 p : pids)
        l << QString::number(p);
    return l.join(' ');
}

// Those of `pids` that still run after up to `ms` for them to end.
QList<qint64> still_running(const QList<qint64> &pids, int ms)
{
    QElapsedTimer t;
    t.start();
    QList<qint64> left = pids;
    for (;;) {
        left.erase(std::remove_if(left.begin(), left.end(), [](qint64 p) { return !running(p); }), left.end());
        if (left.isEmpty() || t.elapsed() > ms)
            return left;
        QThread::msleep(50);
    }
}

// Runs the runner with `args` in the working directory, its temporary files
// (umockdev's testbed) in `tmpdir`, or a folder of their own. With
// `signal_on`, the runner gets `signal` once its child printed that line.
demo_run run_demo(const QStringList &args, const QString &path_var = QString(),
                  const QString &signal_on = QString(), int signal = SIGTERM,
                  const QString &tmpdir = QString())
{
    demo_run r;
    QTemporaryDir own_tmp;
    if (!own_tmp.isValid()) {
        r.failure = QStringLiteral("no temporary folder: ") + own_tmp.errorString();
        return r;
    }
    const QString tmp = tmpdir.isEmpty() ? own_tmp.path() : tmpdir;
    run_options options;
    options.env = QProcessEnvironment::systemEnvironment();
    options.env.insert(QStringLiteral("TMPDIR"), tmp);
    if (!path_var.isNull())
        options.env.insert(QStringLiteral("PATH"), path_var);
    const QString program = QStringLiteral(ORV_USB_DEMO_PATH);
    QProcess p;
    r.failure = start_program(p, program, args, options);
    if (!r.failure.isEmpty())
        return r;
    r.pid = p.processId();
    QByteArray out;
    if (!signal_on.isEmpty()) {
        QElapsedTimer t;
        t.start();
        while (!out.contains(signal_on.toUtf8()) && t.elapsed() < 60000 && p.state() == QProcess::Running) {
            p.waitForReadyRead(1000);
            out += p.readAllStandardOutput();
        }
        // The child, its children, and helpers the runner may start beside it.
        for (t.restart(); t.elapsed() < 5000 && descendants(r.pid).size() < 3;)
            QThread::msleep(20);
        r.below = descendants(r.pid);
        ::kill(static_cast<pid_t>(r.pid), signal);
    }
    const run_result end = finish_program(p, program, 120000);
    if (end.how == run_result::ended::timed_out) {
        r.failure = QString::fromLocal8Bit(end.err);
        return r;
    }
    r.finished = true;
    r.exit_code = end.code;
    r.out = lines_of(out + end.out);
    r.err = lines_of(end.err); // of a runner ended by a signal, after the line saying so
    // (Qt in the child may leave its runtime folder there; that's not ours.)
    r.left_behind = QDir(tmp).entryList({QStringLiteral("umockdev.*"), QStringLiteral("orv_usb_demo-*")},
                                        QDir::AllEntries | QDir::Hidden);
    return r;
}

// Starts the runner held at `point` (ORV_USB_DEMO_TEST_PAUSE), its temporary
// files in `tmpdir`, and kills it with SIGKILL once it says it is there.
// Returns its pid, or 0 (and why in `err`) when it did not get there.
qint64 kill_at(const QString &point, const QStringList &args, const QString &tmpdir, QString &err)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tmpdir);
    env.insert(QStringLiteral("ORV_USB_DEMO_TEST_PAUSE"), point);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setReadChannel(QProcess::StandardError);
    p.start(QStringLiteral(ORV_USB_DEMO_PATH), args);
    if (!p.waitForStarted(30000)) {
        err = p.errorString();
        return 0;
    }
    const qint64 pid = p.processId();
    const QByteArray said = "[orv_usb_demo] paused at " + point.toUtf8() + " ";
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains(said) && t.elapsed() < 30000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardError();
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    p.waitForFinished(30000);
    err = QString::fromUtf8(out + p.readAllStandardError());
    return out.contains(said) ? pid : 0;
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

        const demo_run r = run_demo(options + QStringList{"--", QStringLiteral(BOOT_PRESS_PATH), button});
        QVERIFY2(r.finished, qPrintable(r.failure));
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
        const demo_run r = run_demo({"--upgrade-drive", "drives/G", "--", "/bin/sh", "-c", script, BOOT_PRESS_PATH});
        QVERIFY2(r.finished, qPrintable(r.failure));
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(r.exit_code == 0, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        QVERIFY2(r.out.contains("drive G shown"), qPrintable(all));
        QVERIFY2(r.err.contains("[emulated 413d:2101] enters its upgrade mode: drive drives/G appears"), qPrintable(all));
        QVERIFY(here.exists("drives/G"));
        QVERIFY(QDir("drives").entryList({".G*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    }

    // Killed with SIGKILL, the runner can't clean up: nothing it started
    // stays running all the same, and its next start, a plain one, removes
    // its testbed and gives back the drive folder it hid, and says so.
    void killed_runner_cleaned_up_by_next_start()
    {
        QDir here;
        QVERIFY(here.mkpath("drives/G"));
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString script = "sleep 300 & echo \"pids $$ $!\"; wait";
        const demo_run killed = run_demo({"--upgrade-drive", "drives/G", "--", "/bin/sh", "-c", script}, QString(),
                                         "pids", SIGKILL, tmp.path());
        QVERIFY2(killed.finished, qPrintable(killed.failure));
        const QStringList pids = killed.out.filter(QRegularExpression("^pids ")).value(0).split(' ');
        QVERIFY2(pids.size() == 3, qPrintable(killed.out.join('\n')));
        QVERIFY2(killed.below.contains(pids[1].toLongLong()) && killed.below.contains(pids[2].toLongLong()),
                 "the child and its child were to run below the runner");
        const QList<qint64> left = still_running(killed.below, 10000);
        for (qint64 p : left) // not to outlive the test
            ::kill(static_cast<pid_t>(p), SIGKILL);
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("still running 10 s after the runner was killed: %1 "
                                                           "(child %2, its child %3)")
                                                .arg(pid_list(left), pids[1], pids[2])));
        // What it could not remove itself.
        QCOMPARE(killed.left_behind.size(), 1);
        QVERIFY(!here.exists("drives/G"));

        const demo_run next = run_demo({"--", "/bin/sh", "-c", "if test -d drives/G; then echo 'drive G there'; fi"},
                                       QString(), QString(), SIGTERM, tmp.path());
        QVERIFY2(next.finished, qPrintable("the next runner: " + next.failure));
        const QString all = next.out.join('\n') + "\n--- stderr:\n" + next.err.join('\n');
        const QString said = QStringLiteral("[orv_usb_demo] an earlier run (pid %1) ended without cleaning up: "
                                            "removed its folder %2/%3 (holding umockdev.")
                                 .arg(killed.pid)
                                 .arg(tmp.path(), killed.left_behind.value(0));
        QVERIFY2(!next.err.filter(said).isEmpty() && next.err.filter(said).first().endsWith(
                                                         "); gave back the drive folder drives/G"),
                 qPrintable("no line \"" + said + "...); gave back the drive folder drives/G\"\n" + all));
        QVERIFY2(next.out.contains("drive G there"), qPrintable("the command did not find drives/G\n" + all));
        QVERIFY2(next.exit_code == 0, qPrintable(QString("status %1\n%2").arg(next.exit_code).arg(all)));
        QCOMPARE(next.left_behind, QStringList());
        QVERIFY(QDir("drives").entryList({".G*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
        QCOMPARE(here.entryList({".orv_usb_demo*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // Killed at any moment before its command starts, the runner leaves
    // nothing its next start does not remove and report: each of these
    // moments comes just before or after something is made.
    void killed_at_any_moment_cleaned_up_by_next_start_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("folder_left"); // the testbed's folder stays after the kill
        // What the next start reports (a regular expression): %1 the killed
        // runner's pid, %2 the temporary folder.
        QTest::addColumn<QString>("report");
        QTest::newRow("record written, not yet in place")
            << "record" << false << R"(removed its unfinished record \.orv_usb_demo-%1\.state\.new)";
        QTest::newRow("testbed's folder recorded, not yet made") << "folder" << false << "nothing of it was left";
        QTest::newRow("testbed made, not yet recorded")
            << "testbed" << true << R"(removed its folder %2/orv_usb_demo-%1-[a-z0-9]{8} \(holding umockdev\.\w{6}\))";
    }

    void killed_at_any_moment_cleaned_up_by_next_start()
    {
        QFETCH(QString, point);
        QFETCH(bool, folder_left);
        QFETCH(QString, report);
        QDir here;
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QString err;
        const qint64 pid = kill_at(point, {"--", "/bin/sh", "-c", "exit 0"}, tmp.path(), err);
        QVERIFY2(pid != 0, qPrintable("the runner did not stop at " + point + ":\n" + err));
        const QStringList left =
            QDir(tmp.path()).entryList({QStringLiteral("orv_usb_demo-*")}, QDir::AllEntries | QDir::Hidden);
        QCOMPARE(left.size(), folder_left ? 1 : 0);
        QCOMPARE(here.entryList({".orv_usb_demo*"}, QDir::AllEntries | QDir::Hidden).size(), 1);

        const demo_run next = run_demo({"--", "/bin/sh", "-c", "exit 0"}, QString(), QString(), SIGTERM, tmp.path());
        QVERIFY2(next.finished, "the next runner did not end");
        const QString all = next.out.join('\n') + "\n--- stderr:\n" + next.err.join('\n');
        const QRegularExpression said(
            "^" + QRegularExpression::escape(QStringLiteral("[orv_usb_demo] an earlier run (pid %1) ended without "
                                                            "cleaning up: ")
                                                 .arg(pid))
            + QString(report)
                  .replace("%1", QString::number(pid))
                  .replace("%2", QRegularExpression::escape(tmp.path()))
            + "$");
        QVERIFY2(!next.err.filter(said).isEmpty(), qPrintable("no line matching " + said.pattern() + "\n" + all));
        QVERIFY2(next.exit_code == 0, qPrintable(QString("status %1\n%2").arg(next.exit_code).arg(all)));
        QCOMPARE(next.left_behind, QStringList());
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(here.entryList({".orv_usb_demo*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // The next start removes only what a killed run made, whatever its
    // record says: a damaged or planted record naming a folder the runner
    // did not make (not of its naming) leaves that folder alone, with all it
    // holds, whichever of the record's lines names it.
    void record_naming_another_folder_leaves_it_alone_data()
    {
        QTest::addColumn<QString>("record"); // %1: the folder
        QTest::newRow("as the testbed's folder") << "folder %1\n";
        QTest::newRow("as an older version's testbed") << "testbed %1\n";
        QTest::newRow("as a hidden drive folder") << "drive %1-gone\nhidden %1\n";
    }

    void record_naming_another_folder_leaves_it_alone()
    {
        QFETCH(QString, record);
        QDir here;
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString victim = tmp.filePath("victim");
        QVERIFY(QDir().mkpath(victim + "/inside"));
        QVERIFY(write_file(victim + "/kept.txt", "KEPT"));
        // A pid no process has (above any pid_max): the run is over.
        const QString name = ".orv_usb_demo-999999999.state";
        QVERIFY(write_file(name, record.arg(victim).toUtf8()));

        const demo_run next = run_demo({"--", "/bin/sh", "-c", "exit 0"}, QString(), QString(), SIGTERM, tmp.path());
        QVERIFY2(next.finished, qPrintable("the runner: " + next.failure));
        const QString all = next.out.join('\n') + "\n--- stderr:\n" + next.err.join('\n');
        QVERIFY2(next.exit_code == 0, qPrintable(QString("status %1\n%2").arg(next.exit_code).arg(all)));
        QVERIFY2(next.err.contains("[orv_usb_demo] an earlier run (pid 999999999) ended without cleaning up: "
                                   "nothing of it was left"),
                 qPrintable(all));
        QCOMPARE(entries(victim), QStringList({"inside", "kept.txt"}));
        QCOMPARE(read_file(victim + "/kept.txt"), QByteArray("KEPT"));
        QVERIFY(!QFileInfo::exists(victim + "-gone"));
        QCOMPARE(here.entryList({".orv_usb_demo*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // What the command leaves running in its process group when it ends
    // ends with it.
    void command_end_ends_its_group()
    {
        const QString script = "sleep 300 >/dev/null 2>&1 & echo \"pids $$ $!\"; exit 3";
        const demo_run r = run_demo({"--", "/bin/sh", "-c", script});
        QVERIFY2(r.finished, "the runner did not end");
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(r.exit_code == 3, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        const QStringList pids = r.out.filter(QRegularExpression("^pids ")).value(0).split(' ');
        QVERIFY2(pids.size() == 3, qPrintable(all));
        const bool left = !still_running({pids[2].toLongLong()}, 5000).isEmpty();
        if (left) // not to outlive the test
            ::kill(static_cast<pid_t>(pids[2].toLongLong()), SIGKILL);
        QVERIFY2(!left, qPrintable("the command's child (" + pids[2] + ") still runs after the command ended\n" + all));
    }

    // A signal to the runner reaches the command's whole process group, not
    // the command alone: here the command's child ends by it, and the
    // command waits for that child.
    void signal_reaches_the_process_group()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString marker = dir.filePath("child got TERM");
        const QString script = "trap 'wait \"$child\"; exit 0' TERM; "
                               "( trap 'echo TERM > \"$0\"; exit 0' TERM; echo ready; while :; do sleep 1; done ) & "
                               "child=$!; wait";
        const demo_run r = run_demo({"--", "/bin/sh", "-c", script, marker}, QString(), "ready", SIGTERM);
        QVERIFY2(r.finished, "the runner did not end");
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(QFile::exists(marker), qPrintable("the command's child did not get the SIGTERM\n" + all));
        QVERIFY2(r.exit_code == 0, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        QCOMPARE(r.left_behind, QStringList());
    }

    // The grace kill after a passed-on signal reaches the command's children
    // as well: here the command and its child both ignore SIGTERM.
    void grace_kill_reaches_the_process_group()
    {
        const QString script = "trap '' TERM; sleep 300 & echo \"pids $$ $!\"; wait";
        const demo_run r = run_demo({"--", "/bin/sh", "-c", script}, QString(), "pids", SIGTERM);
        QVERIFY2(r.finished, qPrintable(r.failure));
        const QString all = r.out.join('\n') + "\n--- stderr:\n" + r.err.join('\n');
        QVERIFY2(r.exit_code == 128 + SIGKILL, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(all)));
        const QStringList pids = r.out.filter(QRegularExpression("^pids ")).value(0).split(' ');
        QVERIFY2(pids.size() == 3, qPrintable(all));
        const bool left = !still_running({pids[2].toLongLong()}, 10000).isEmpty();
        if (left) // not to outlive the test
            ::kill(static_cast<pid_t>(pids[2].toLongLong()), SIGKILL);
        QVERIFY2(!left, qPrintable("the command's child (" + pids[2] + ") still runs after the grace kill\n" + all));
        QCOMPARE(r.left_behind, QStringList());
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
        const demo_run r = run_demo({"--", "/bin/sh", "-c", script},
                                    without_wrapper ? empty_path.path() : QString(),
                                    terminate ? QStringLiteral("ready") : QString());
        QVERIFY2(r.finished, qPrintable(r.failure));
        QVERIFY2(r.exit_code == status, qPrintable(QString("status %1\n%2").arg(r.exit_code).arg(r.err.join('\n'))));
        const QString said = without_wrapper ? "umockdev-wrapper not found" : "[emulated 413d:2101] attached:";
        QVERIFY2(!r.err.filter(said).isEmpty(), qPrintable(r.err.join('\n')));
        QCOMPARE(r.left_behind, QStringList());
    }
};

QTEST_GUILESS_MAIN(test_usb_demo)
#include "test_usb_demo.moc"
