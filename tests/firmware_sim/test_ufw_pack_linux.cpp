// ufw_pack in scenes only Linux sets up here: a FIFO as input, a target this
// user may not write, a full file system. The read-only cases need a user
// other than root (CTest runs them again as nobody); the full file system
// needs root, or user namespaces, to mount a small tmpfs.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"
#include "test_files.h"

namespace {

run_result run_pack(const QStringList &args, int timeout_ms = 30000)
{
    return run_program(test_program("UFW_PACK", UFW_PACK), args, timeout_ms);
}

QString errno_text(const char *what)
{
    return QString::fromLatin1(what) + ": " + QString::fromLocal8Bit(std::strerror(errno));
}

// Puts this process (root, or root of a user namespace) in a mount
// namespace of its own, so the tmpfs mounts below are seen by it and its
// children only and vanish with it. Returns an empty text, or why not.
QString enter_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0)
        return errno_text("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making the mounts private");
    return {};
}

} // namespace

class test_ufw_pack_linux : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fifo_input_refused_at_once_data();
    void fifo_input_refused_at_once();
    void unwritable_target_left_whole_data();
    void unwritable_target_left_whole();
    void longest_names_written_data();
    void longest_names_written();
    void replaced_file_keeps_its_mode_data();
    void replaced_file_keeps_its_mode();
    // Last: it moves this process into a mount namespace of its own.
    void full_file_system_leaves_old_target_data();
    void full_file_system_leaves_old_target();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString start_dir_ = QDir::currentPath();
    QString read_only_;
    QString mounted_;
};

void test_ufw_pack_linux::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir::setCurrent(dir_->path()));
}

void test_ufw_pack_linux::cleanup()
{
    if (!read_only_.isEmpty())
        chmod(QFile::encodeName(read_only_).constData(), 0755);
    read_only_.clear();
    if (!mounted_.isEmpty())
        umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
    mounted_.clear();
    QDir::setCurrent(start_dir_);
    dir_.reset();
}

void test_ufw_pack_linux::fifo_input_refused_at_once_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("payload") << QStringList({"--chip", "ORV2101", "--firmware", "FW-1", "--payload", "fifo", "--out",
                                             "out.ufw"});
    QTest::newRow("image to check") << QStringList({"--info", "fifo"});
    QTest::newRow("device firmware") << QStringList({"--make-device", "drives/G", "--chip", "ORV2101", "--firmware",
                                                     "FW-1", "--firmware-file", "fifo"});
}

void test_ufw_pack_linux::fifo_input_refused_at_once()
{
    QFETCH(QStringList, args);
    // Nobody writes into it: an open for reading would wait for ever.
    QVERIFY2(mkfifo("fifo", 0644) == 0, qPrintable(errno_text("mkfifo")));

    const run_result r = run_pack(args, 5000);
    QVERIFY2(r.code == 1, r.err.constData());
    QVERIFY2(r.ms < 1000, qPrintable(QStringLiteral("took %1 ms").arg(r.ms)));
    QVERIFY2(r.err.contains("cannot read 'fifo': it is a FIFO, not a regular file"), r.err.constData());
    QCOMPARE(entries("."), QStringList({"fifo"}));
}

void test_ufw_pack_linux::unwritable_target_left_whole_data()
{
    QTest::addColumn<QStringList>("args");
    // Made read-only before the run.
    QTest::addColumn<QString>("read_only");
    const QStringList ids = {"--chip", "ORV2101", "--firmware", "FW-2"};
    QTest::newRow("read-only image in a writable folder")
        << (ids + QStringList{"--payload", "payload.bin", "--out", "image.ufw"}) << QStringLiteral("image.ufw");
    QTest::newRow("image in a read-only folder")
        << (ids + QStringList{"--payload", "payload.bin", "--out", "ro/image.ufw"}) << QStringLiteral("ro");
    QTest::newRow("device in a read-only folder")
        << (QStringList{"--make-device", "ro/G"} + ids + QStringList{"--firmware-file", "payload.bin"})
        << QStringLiteral("ro");
}

void test_ufw_pack_linux::unwritable_target_left_whole()
{
    QFETCH(QStringList, args);
    QFETCH(QString, read_only);
    if (geteuid() == 0)
        QSKIP("root may write any file; test_ufw_pack_linux_unprivileged runs this as nobody");
    QVERIFY(write_file("payload.bin", "new payload"));
    QVERIFY(QDir().mkpath("ro/G"));
    QVERIFY(write_file("image.ufw", "old image"));
    QVERIFY(write_file("ro/image.ufw", "old image"));
    QVERIFY(write_file("ro/G/device.ini", "chip=ORV2101\nfirmware=FW-1\n"));
    QVERIFY(write_file("ro/G/firmware.bin", "old firmware"));
    const QStringList before = entries("."), before_ro = entries("ro"), before_device = entries("ro/G");
    QVERIFY(chmod(QFile::encodeName(read_only).constData(), QFileInfo(read_only).isDir() ? 0555 : 0444) == 0);
    read_only_ = read_only;

    const run_result r = run_pack(args);
    QVERIFY2(r.code == 1, r.err.constData());
    QCOMPARE(read_file("image.ufw"), QByteArray("old image"));
    QCOMPARE(read_file("ro/image.ufw"), QByteArray("old image"));
    QCOMPARE(read_file("ro/G/device.ini"), QByteArray("chip=ORV2101\nfirmware=FW-1\n"));
    QCOMPARE(read_file("ro/G/firmware.bin"), QByteArray("old firmware"));
    QCOMPARE(entries("."), before);
    QCOMPARE(entries("ro"), before_ro);
    QCOMPARE(entries("ro/G"), before_device);
    QVERIFY2(r.err.contains("Permission denied"), r.err.constData());
}

void test_ufw_pack_linux::longest_names_written_data()
{
    QTest::addColumn<QStringList>("args");
    // Whether the target is there before the run (then it is replaced).
    QTest::addColumn<bool>("replacing");
    // 255 bytes, the most a name may have on Linux's file systems; the
    // temporary entries beside it have short names of their own.
    const QString name(255, 'n');
    const QStringList ids = {"--chip", "ORV2101", "--firmware", "FW-2"};
    for (const bool replacing : {false, true}) {
        const char *const how = replacing ? ", replacing" : "";
        QTest::addRow("image%s", how) << (ids + QStringList{"--payload", "payload.bin", "--out", name}) << replacing;
        QTest::addRow("payload%s", how) << QStringList({"--make-payload", name, "--size", "100"}) << replacing;
        QTest::addRow("device%s", how) << (QStringList{"--make-device", name} + ids) << replacing;
    }
}

void test_ufw_pack_linux::longest_names_written()
{
    QFETCH(QStringList, args);
    QFETCH(bool, replacing);
    const QString name(255, 'n');
    QVERIFY(write_file("payload.bin", "payload"));
    if (replacing) {
        if (args.first() == "--make-device") {
            QVERIFY(QDir().mkpath(name));
            QVERIFY(write_file(name + "/device.ini", "chip=ORV2101\nfirmware=FW-1\n"));
        } else {
            QVERIFY(write_file(name, "old"));
        }
    }
    const run_result r = run_pack(args);
    QVERIFY2(r.code == 0, r.err.constData());
    QCOMPARE(entries("."), QStringList({name, "payload.bin"}));
    if (args.first() == "--make-device")
        QCOMPARE(read_file(name + "/device.ini"), QByteArray("chip=ORV2101\nfirmware=FW-2\n"));
    else
        QVERIFY(read_file(name).size() > 80);
}

void test_ufw_pack_linux::replaced_file_keeps_its_mode_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    const QStringList pack = {"--chip", "ORV2101", "--firmware", "FW-2", "--payload", "payload.bin", "--out", "out"};
    const QStringList payload = {"--make-payload", "out", "--size", "100"};
    // None is the mode a new file gets (0644 under the umask 022 set here).
    QTest::newRow("image, 0640") << pack << 0640;
    QTest::newRow("payload, 0640") << payload << 0640;
    QTest::newRow("image, 0600") << pack << 0600;
    QTest::newRow("payload, 0666") << payload << 0666;
}

void test_ufw_pack_linux::replaced_file_keeps_its_mode()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QVERIFY(write_file("payload.bin", "payload"));
    QVERIFY(write_file("out", "old"));
    QVERIFY(chmod("out", mode_t(mode)) == 0);
    const mode_t umask_before = umask(022);
    const run_result r = run_pack(args);
    umask(umask_before);
    QVERIFY2(r.code == 0, r.err.constData());
    struct stat st = {};
    QVERIFY(stat("out", &st) == 0);
    QVERIFY(read_file("out") != "old");
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(mode, 8));
    QCOMPARE(entries("."), QStringList({"out", "payload.bin"}));
}

void test_ufw_pack_linux::full_file_system_leaves_old_target_data()
{
    QTest::addColumn<QStringList>("args");
    const QStringList ids = {"--chip", "ORV2101", "--firmware", "FW-2"};
    // The file system holds 64 KiB; the old files take 20 KiB, the new ones
    // need more than all of it.
    QTest::newRow("image over an image") << (ids + QStringList{"--payload", "big.bin", "--out", "small/image.ufw"});
    QTest::newRow("payload over a payload")
        << QStringList({"--make-payload", "small/image.ufw", "--size", "71680", "--seed", "7"});
    QTest::newRow("device over a device")
        << (QStringList{"--make-device", "small/G"} + ids + QStringList{"--firmware-file", "big.bin"});
}

void test_ufw_pack_linux::full_file_system_leaves_old_target()
{
    QFETCH(QStringList, args);
    if (geteuid() != 0) {
        // Only root mounts: this row runs again in a copy of this test under
        // unshare -r, as root of a user namespace of its own (a new process:
        // this one has threads, and a process with threads cannot enter one).
        const run_result again =
            run_program(QStringLiteral("unshare"),
                        {"-r", "-m", QCoreApplication::applicationFilePath(),
                         QStringLiteral("full_file_system_leaves_old_target:") + QTest::currentDataTag()},
                        60000);
        QVERIFY2(again.how != run_result::ended::timed_out, again.err.constData());
        if (again.how == run_result::ended::not_started || !again.out.contains("Start testing"))
            QSKIP(qPrintable("cannot mount a small tmpfs without root, and unshare -r failed: " + again.err));
        if (again.out.contains("\nSKIP"))
            QSKIP(qPrintable("in a user namespace:\n" + again.out));
        QVERIFY2(again.code == 0, qPrintable("in a user namespace:\n" + again.out + "\n" + again.err));
        return;
    }
    static const QString no_namespace = enter_mount_namespace();
    if (!no_namespace.isEmpty())
        QSKIP(qPrintable("cannot mount a small tmpfs: " + no_namespace));
    QVERIFY(QDir().mkpath("small"));
    const QByteArray small = QFile::encodeName(QDir::current().absoluteFilePath("small"));
    if (mount("tmpfs", small.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP(qPrintable("cannot mount a small tmpfs: " + errno_text("mount")));
    mounted_ = QString::fromLocal8Bit(small);

    const QByteArray old_firmware(20 * 1024, 'o');
    QVERIFY(write_file("big.bin", QByteArray(70 * 1024, 'n')));
    QVERIFY(QDir().mkpath("small/G"));
    QVERIFY(write_file("small/G/device.ini", "chip=ORV2101\nfirmware=FW-1\n"));
    QVERIFY(write_file(args.contains("small/G") ? "small/G/firmware.bin" : "small/image.ufw", old_firmware));
    const QStringList before = entries("small"), before_device = entries("small/G");

    const run_result r = run_pack(args);
    QVERIFY2(r.code == 1, r.err.constData());
    if (args.contains("small/G")) {
        QCOMPARE(read_file("small/G/device.ini"), QByteArray("chip=ORV2101\nfirmware=FW-1\n"));
        QCOMPARE(read_file("small/G/firmware.bin"), old_firmware);
    } else {
        QCOMPARE(read_file("small/image.ufw"), old_firmware);
    }
    QCOMPARE(entries("small"), before);
    QCOMPARE(entries("small/G"), before_device);
    QVERIFY2(r.err.contains("No space left on device"), r.err.constData());
}

QTEST_GUILESS_MAIN(test_ufw_pack_linux)
#include "test_ufw_pack_linux.moc"
