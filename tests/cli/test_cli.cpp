// orv_upgrade_cli as a script runs it, against our stand-in firmware library
// and drive folders: each command's results, messages and exit code, the
// JSON form, the lock shared with the window, and interrupts held during the
// upgrade call.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

#ifndef _WIN32
#include <csignal>
#include <signal.h>
#endif

#include "private_temp.h"
#include "run_program.h"
#include "test_files.h"
#include "ufw_format.h"

namespace {

const QString lib_name = QStringLiteral("orv_firmware_upgrade_x64.dll");

// Builds an image file's bytes in memory from the chip (PID), the firmware name (VID) and the
// payload. The QByteArray constructor copies the bytes, so the result outlives the local vector.
QByteArray image_bytes(const char *chip, const char *firmware, const QByteArray &payload)
{
    const std::vector<unsigned char> image =
        ufw::build_image(chip, firmware, reinterpret_cast<const unsigned char *>(payload.constData()),
                         static_cast<std::size_t>(payload.size()));
    return QByteArray(reinterpret_cast<const char *>(image.data()), static_cast<int>(image.size()));
}

// The same 50000 bytes on each call: byte i is the low eight bits of i * 13 + 5, so 5, 18, 31 and,
// at i = 20, 265 - 256 = 9. Every image made here carries them, so a drive's firmware.bin can be
// compared with a fresh call after an upgrade; which image was written shows only in the firmware
// name.
QByteArray new_payload()
{
    QByteArray p;
    for (int i = 0; i < 50000; ++i)
        p.append(static_cast<char>(i * 13 + 5));
    return p;
}

// The stand-in library, writable like any file of the folder (a read-only
// copy would keep the folder from being removed on Windows).
bool copy_library(const QString &to)
{
    // QFile::copy does not overwrite: a file already at `to` makes this return false, so the
    // target folder must not hold a library yet.
    return QFile::copy(test_program("ORV_SIM", ORV_SIM_PATH), to)
           && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A working folder as the tool finds it: the stand-in library, the images
// and the drive folders `drives` names ("G" a device of chip CHIP-A with
// firmware FW-1; "G!" the same whose stored firmware is a folder, which no
// upgrade can replace; "G~" one that writes slowly, about 2 s an upgrade).
struct work_folder
{
    // Deletes the whole folder when the work_folder goes out of scope, so its paths hold only
    // while the object lives.
    QTemporaryDir dir;
    // A QVERIFY inside the constructor would leave only the constructor and let the test go on.
    // Set-up failures are gathered here instead, and each test checks the flag before it runs
    // anything.
    bool ok = false;

    // `drives` is a comma-separated list such as "G,H"; an empty string makes no drive folder.
    // Without the library the images and drives are still written, for tests of a missing library
    // or of another file put in its place.
    explicit work_folder(const QString &drives, bool with_library = true)
    {
        const QString root = dir.path();
        ok = dir.isValid()
             && (!with_library || copy_library(root + "/" + lib_name))
             && write_file(root + "/same.ufw", image_bytes("CHIP-A", "FW-1", new_payload()))
             && write_file(root + "/newer.ufw", image_bytes("CHIP-A", "FW-2", new_payload()))
             && write_file(root + "/other_chip.ufw", image_bytes("CHIP-B", "FW-2", new_payload()));
        // A well-formed image with its last byte altered and its length kept. XOR with a value
        // other than zero changes the byte whatever it was, so this image always differs from
        // newer.ufw.
        QByteArray corrupt = image_bytes("CHIP-A", "FW-2", new_payload());
        corrupt[corrupt.size() - 1] = static_cast<char>(corrupt.at(corrupt.size() - 1) ^ 0x55);
        ok = ok && write_file(root + "/corrupt.ufw", corrupt);
        // The first character of each part is the drive letter; the marks ! and ~ are looked for
        // anywhere in the part. Skipping empty parts matters for "", which would otherwise give
        // one part and a device with no letter.
        for (const QString &d : drives.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString folder = root + "/drives/" + d.left(1);
            const QByteArray delay = d.contains(QLatin1Char('~')) ? "write_delay_ms=20\n" : "";
            ok = ok && QDir().mkpath(folder)
                 && write_file(folder + "/device.ini", "chip=CHIP-A\nfirmware=FW-1\n" + delay);
            // The file x keeps the firmware.bin folder from being empty, so neither writing a file
            // over it nor removing it as an empty folder can succeed.
            if (d.contains(QLatin1Char('!')))
                ok = ok && QDir().mkpath(folder + "/firmware.bin") && write_file(folder + "/firmware.bin/x", "x");
            else
                ok = ok && write_file(folder + "/firmware.bin", "old firmware");
        }
    }
    QString path(const QString &rel) const { return dir.path() + "/" + rel; }
};

// Every entry below `root` with its content's hash, for "nothing changed".
QStringList tree_of(const QString &root)
{
    // Folders are listed by name and files by name and SHA-256, so an added, removed, renamed or
    // rewritten file changes the list. Times and permissions are not covered.
    QStringList out;
    // Hidden and system entries are included so that a dot file or a dangling link left behind
    // would also show up as a change.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = QDir(root).relativeFilePath(path);
        if (info.isFile())
            entry += QLatin1Char(' ')
                     + QString::fromLatin1(QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha256).toHex());
        out << entry;
    }
    // QDirIterator promises no order, so two walks of the same tree can be compared only after
    // sorting.
    out.sort();
    return out;
}

QString cli()
{
    return test_program("ORV_CLI", ORV_CLI_PATH);
}

// Runs the tool with the work folder as its current directory, which is why the tests can give
// bare image names such as newer.ufw. Line ends are made LF on both streams because commands()
// compares whole lines and json() counts the newlines.
run_result run_cli(const work_folder &w, const QStringList &args, const QProcessEnvironment &env = {})
{
    run_options options;
    options.dir = w.dir.path();
    options.env = env;
    options.timeout_ms = 60000;
    run_result r = run_program(cli(), args, options);
    // Windows ends the lines it writes in text mode with CR LF.
    r.out.replace("\r\n", "\n");
    r.err.replace("\r\n", "\n");
    return r;
}

// The text shown when a check fails. Both streams go into one arg() call, which fills %2 and %3 in
// a single pass; with chained calls, a percent sign and digit in the program's own output could be
// taken for a place marker.
QString transcript(const run_result &r)
{
    return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
        .arg(r.code)
        .arg(QString::fromUtf8(r.out), QString::fromUtf8(r.err));
}

} // namespace

// Runs the command line program as a child process and judges it by its exit code, its two streams
// and the files it leaves. Each test makes its own work_folder, so the drives and images of one
// cannot affect another; only the private temporary folder is shared. Qt Test calls each function
// once for every row of the function with the same name and the ending _data.
class test_cli : public QObject
{
    Q_OBJECT

    // The upgrade lock of this suite's processes only.
    private_temp temp;

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so no upgrade is
    // started without the private temporary folder.
    void initTestCase() { QVERIFY(temp.valid()); }

    void commands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("drives");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out_has"); // a line of standard output; empty: nothing on it
        QTest::addColumn<QString>("err_has");
        // Empty means that commands() does not look at the drive. The row with G! uses it as well,
        // since firmware.bin is a folder there and has no content to compare.
        QTest::addColumn<QString>("g_firmware"); // drive G's firmware afterwards: "old", "new" or "" (no G)

        QTest::newRow("info") << QStringList{"info", "newer.ufw"} << "" << 0 << "firmware (VID): FW-2"
                              << "ORV_getUfwPidVid= 0 pid= 'CHIP-A' vid= 'FW-2'" << "";
        QTest::newRow("info, corrupt image")
            << QStringList{"info", "corrupt.ufw"} << "" << 4 << ""
            << "image rejected: the library refused corrupt.ufw at ORV_loadUfwData with code 16" << "";
        QTest::newRow("info, no such file") << QStringList{"info", "absent.ufw"} << "" << 4 << ""
                                            << "absent.ufw could not be read" << "";
        QTest::newRow("query, no drive") << QStringList{"query"} << "" << 5 << ""
                                         << "no drive answered: D: to K: were asked" << "";
        QTest::newRow("query, G") << QStringList{"query"} << "G" << 0 << "drive: G:" << "findded usb drv: G" << "old";
        // G answers before J, yet K's code is expected on standard error: with --all the asking
        // goes on to the last drive instead of stopping at the first answer.
        QTest::newRow("query --all") << QStringList{"query", "--all"} << "G,J" << 0
                                     << "G: 0 chip (PID) CHIP-A, firmware (VID) FW-1"
                                     << "ORV_queryDevice'K'= 21" << "old";
        // The letter is given in lower case and reported as H. The device on G must not be used in
        // its place, so the result is exit code 5.
        QTest::newRow("query --drive H, device on G")
            << QStringList{"query", "--drive", "h"} << "G" << 5 << "" << "no drive answered: H: was asked" << "old";
        // Image and device both name FW-1, so no --force is needed. The image's payload still
        // differs from the bytes "old firmware", so "new" proves that the drive was really
        // written.
        QTest::newRow("upgrade, same firmware") << QStringList{"upgrade", "same.ufw"} << "G" << 0
                                                << "upgrade: done, drive G: now holds firmware FW-1"
                                                << "upgrading: 100%" << "new";
        // The device's fields are already on standard output when the upgrade is refused, so a
        // line is expected there along with exit code 7 and an untouched drive.
        QTest::newRow("upgrade, firmware mismatch")
            << QStringList{"upgrade", "newer.ufw"} << "G" << 7 << "device firmware (VID): FW-1"
            << "firmware mismatch: the image holds firmware FW-2, the device on G: reports FW-1; --force" << "old";
        QTest::newRow("upgrade --force") << QStringList{"upgrade", "newer.ufw", "--force"} << "G" << 0
                                         << "upgrade: done, drive G: now holds firmware FW-2" << "checkbox:  True"
                                         << "new";
        // --force lifts only the firmware check: a different chip is still refused, with exit code
        // 6. The option also stands before the image name here, which shows that the order of the
        // two is free.
        QTest::newRow("upgrade, chip mismatch, forced")
            << QStringList{"upgrade", "--force", "other_chip.ufw"} << "G" << 6 << "chip (PID): CHIP-B"
            << "chip mismatch: the image is for chip CHIP-B, the device on G: is chip CHIP-A" << "old";
        QTest::newRow("upgrade, corrupt image") << QStringList{"upgrade", "corrupt.ufw"} << "G" << 4 << ""
                                                << "at ORV_loadUfwData with code 16" << "old";
        QTest::newRow("upgrade, no drive") << QStringList{"upgrade", "same.ufw"} << "" << 5 << "image: same.ufw"
                                           << "请查询升级设备!"
                                           << "";
        // The drive may be given with its colon. G would be the first to answer, so its old
        // firmware shows that the named drive was taken and the search order was not.
        QTest::newRow("upgrade --drive H of G and H")
            << QStringList{"upgrade", "same.ufw", "--drive", "H:"} << "G,H" << 0 << "drive: H:"
            << "ORV_upgradeDevice'H'= 0" << "old";
        QTest::newRow("upgrade, library fails") << QStringList{"upgrade", "same.ufw"} << "G!" << 9 << "drive: G:"
                                                << "upgrade failed: the library returned 33 for drive G:" << "";
        QTest::newRow("--library elsewhere")
            << QStringList{"--library", "lib/" + lib_name, "query"} << "G" << 0 << "drive: G:"
            << "orv_lib_path = lib/" + lib_name << "old";
        QTest::newRow("no command") << QStringList{} << "" << 2 << "" << "no command given" << "";
        QTest::newRow("unknown command") << QStringList{"flash"} << "" << 2 << "" << "unknown command flash" << "";
        QTest::newRow("info without image") << QStringList{"info"} << "" << 2 << "" << "info needs an image file"
                                            << "";
        QTest::newRow("option of another command") << QStringList{"query", "--force"} << "" << 2 << ""
                                                   << "--force does not go with query" << "";
        // A device is present on G, so its unchanged firmware shows that a bad drive letter ends
        // the run as a usage error and does not fall back to the search.
        QTest::newRow("drive outside D to K") << QStringList{"upgrade", "same.ufw", "--drive", "C"} << "G" << 2 << ""
                                              << "--drive takes one of the drives D to K, not C" << "old";
        QTest::newRow("--version") << QStringList{"--version"} << "" << 0
                                   << QStringLiteral("orv_upgrade_cli ") + ORV_PROJECT_VERSION << "" << "";
        QTest::newRow("--help") << QStringList{"--help"} << "" << 0
                                << "   7  firmware mismatch (--force upgrades all the same)" << "" << "";
    }

    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, drives);
        QFETCH(int, code);
        QFETCH(QString, out_has);
        QFETCH(QString, err_has);
        QFETCH(QString, g_firmware);

        work_folder w(drives);
        QVERIFY(w.ok);
        // The row that names the library by another path needs it moved there. It is renamed, not
        // copied, so a run that ignored --library would find nothing at the usual place.
        if (args.contains("lib/" + lib_name)) {
            QVERIFY(QDir().mkpath(w.path("lib")));
            QVERIFY(QFile::rename(w.path(lib_name), w.path("lib/" + lib_name)));
        }
        const run_result r = run_cli(w, args);
        const QString all = transcript(r);
        // How the program ended is checked before its code, because the exit code means nothing
        // after a crash or a timeout.
        QVERIFY2(r.how == run_result::ended::normally, qPrintable(all));
        QVERIFY2(r.code == code, qPrintable(all));
        const QStringList out = QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Standard output is matched by whole lines and must be empty when nothing is expected.
        // Standard error needs only to contain its text, and an empty expectation there matches
        // everything.
        if (out_has.isEmpty())
            QVERIFY2(out.isEmpty(), qPrintable(all));
        else
            QVERIFY2(out.contains(out_has), qPrintable(all));
        QVERIFY2(QString::fromUtf8(r.err).contains(err_has), qPrintable(all));
        if (g_firmware == QLatin1String("old"))
            QVERIFY2(read_file(w.path("drives/G/firmware.bin")) == "old firmware", qPrintable(all));
        else if (g_firmware == QLatin1String("new"))
            QVERIFY2(read_file(w.path("drives/G/firmware.bin")) == new_payload(), qPrintable(all));
    }

    // Start-up without the library: the window's own words on standard
    // error, and nothing on standard output but the JSON object.
    void library_missing()
    {
        work_folder w(QStringLiteral("G"), false);
        QVERIFY(w.ok);
        for (const bool json : {false, true}) {
            const run_result r = run_cli(w, json ? QStringList{"query", "--json"} : QStringList{"query"});
            const QString all = transcript(r);
            QVERIFY2(r.code == 3, qPrintable(all));
            QVERIFY2(QString::fromUtf8(r.err).contains(
                         "cannot load the firmware library ./" + lib_name + " from the folder "
                         + QDir::toNativeSeparators(QDir(w.dir.path()).absolutePath())),
                     qPrintable(all));
            const QJsonObject o = QJsonDocument::fromJson(r.out).object();
            // In the plain form standard output must be empty. In the JSON form the failure is
            // reported there too, as the result "library", while the message on standard error
            // stays the same.
            QVERIFY2(json ? o.value("result").toString() == "library" : r.out.isEmpty(), qPrintable(all));
        }
    }

    void json_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("fields"); // "a.b=value" pairs; value "null" for a JSON null

        QTest::newRow("info") << QStringList{"info", "newer.ufw"} << 0 << "ok"
                              << QStringList{"image.pid=CHIP-A", "image.vid=FW-2", "image.loaded=true"};
        QTest::newRow("info, corrupt") << QStringList{"info", "corrupt.ufw"} << 4 << "image_rejected"
                                       << QStringList{"image.step=ORV_loadUfwData", "image.library_code=16",
                                                      "image.pid=null"};
        // The answers are in drive order from D, so index 0 is D, which has no device here, and
        // index 3 is G.
        QTest::newRow("query --all") << QStringList{"query", "--all"} << 0 << "ok"
                                     << QStringList{"answers.0.library_code=21", "answers.3.library_code=0",
                                                    "answers.3.vid=FW-1", "device.drive=G"};
        QTest::newRow("upgrade, mismatch") << QStringList{"upgrade", "newer.ufw"} << 7 << "firmware_mismatch"
                                           << QStringList{"device.vid=FW-1", "image.vid=FW-2", "force=false"};
        QTest::newRow("upgrade --force") << QStringList{"upgrade", "newer.ufw", "--force"} << 0 << "ok"
                                         << QStringList{"upgrade_code=0", "progress=100", "interrupt_held=false"};
    }

    // One JSON object, one line, on standard output; nothing else there.
    void json()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, result);
        QFETCH(QStringList, fields);

        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        const run_result r = run_cli(w, args + QStringList{"--json"});
        const QString all = transcript(r);
        QVERIFY2(r.code == code, qPrintable(all));
        // Ending in a newline and holding exactly one together mean a single line, with no library
        // output mixed into it.
        QVERIFY2(r.out.endsWith('\n') && r.out.count('\n') == 1, qPrintable(all));
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(r.out, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + "\n" + all));
        QCOMPARE(o.value("result").toString(), result);
        QCOMPARE(o.value("exit_code").toInt(), code);
        for (const QString &f : fields) {
            // Only the first equals sign separates the two, so an expected value may itself
            // contain one.
            const QString key = f.section('=', 0, 0);
            const QString want = f.section('=', 1);
            // Follows the dotted key one part at a time, as an index in an array and as a name in
            // an object: answers.3.vid takes the array, its fourth element, then that element's
            // vid. A missing key gives an undefined value, which reads as an empty string and so
            // does not pass for "null".
            QJsonValue v = o;
            for (const QString &part : key.split('.'))
                v = v.isArray() ? v.toArray().at(part.toInt()) : v.toObject().value(part);
            const QString got = v.isNull()     ? QStringLiteral("null")
                                : v.isBool()   ? QString(v.toBool() ? "true" : "false")
                                : v.isDouble() ? QString::number(v.toDouble())
                                               : v.toString();
            QVERIFY2(got == want, qPrintable(QStringLiteral("%1: %2, not %3\n%4").arg(key, got, want, all)));
        }
    }

    // Another upgrade holds the tool-wide lock: refused before any library
    // call, with the holder named.
    void lock_held_elsewhere()
    {
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        QProcess holder;
        // The holder's messages go to the test's own standard error, which leaves its standard
        // output to carry only the line read below.
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(start_program(holder, test_program("LOCK_HOLDER", LOCK_HOLDER_PATH), {"hold"}).isEmpty());
        // The tool may start only after the holder has said "held"; started earlier, it could win
        // the lock and carry out the upgrade.
        QVERIFY(holder.waitForReadyRead(30000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));

        // Read while the holder runs, since QProcess gives 0 once the process has ended.
        const qint64 holder_pid = holder.processId();
        const run_result r = run_cli(w, {"upgrade", "same.ufw"});
        holder.kill();
        holder.waitForFinished();
        const QString all = transcript(r);
        QVERIFY2(r.code == 8, qPrintable(all));
        QVERIFY2(QString::fromUtf8(r.err).contains(
                     QStringLiteral("another upgrade is running: process %1 (upgrade_lock_holder").arg(holder_pid)),
                 qPrintable(all));
        // The library's load call leaves its name on standard error when it runs, so its absence
        // shows that the refusal came first.
        QVERIFY2(!r.err.contains("ORV_loadUfwData"), qPrintable(all));
        QCOMPARE(read_file(w.path("drives/G/firmware.bin")), QByteArray("old firmware"));
    }

    // The Linux launcher starts the program in the library's folder and
    // names the caller's: an image path is the caller's.
    void image_path_of_the_caller()
    {
        work_folder w(QString{});
        QVERIFY(w.ok);
        QVERIFY(QDir().mkpath(w.path("caller")));
        QVERIFY(QFile::rename(w.path("newer.ufw"), w.path("caller/mine.ufw")));
        // Starts from the full environment and adds one variable, so that the child keeps the
        // search paths and temporary folder settings it would otherwise have.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORV_CALLER_DIR", w.path("caller"));
        // mine.ufw exists only in the caller folder and not in the current directory, so the run
        // can succeed only if the name is resolved against ORV_CALLER_DIR.
        const run_result r = run_cli(w, {"info", "mine.ufw"}, env);
        QVERIFY2(r.code == 0 && r.out.contains("firmware (VID): FW-2"), qPrintable(transcript(r)));
    }

    void check_data()
    {
        QTest::addColumn<QString>("library"); // "stand-in", "none", "no upgrade function", "garbage"
        QTest::addColumn<QString>("drives");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("text"); // a part of the upgrade verdict

        QTest::newRow("G answers") << "stand-in" << "G" << true
                                   << "drive G: answers (chip (PID) CHIP-A, firmware (VID) FW-1)";
        // The folders are made in the order J, H, but the verdict must name H, the first in drive
        // order.
        QTest::newRow("H and J answer") << "stand-in" << "J,H" << true << "drive H: answers";
        QTest::newRow("no drive answers") << "stand-in" << "" << false << "no drive of D: to K: answered";
        QTest::newRow("no library") << "none" << "G" << false << lib_name + " is not there: put the vendor's";
        QTest::newRow("a function missing") << "no upgrade function" << "G" << false
                                            << lib_name + " lacks the function ORV_upgradeDevice";
#ifdef _WIN32
        QTest::newRow("not a library") << "garbage" << "G" << false << lib_name + " is not a Windows library";
#else
        QTest::newRow("not a library") << "garbage" << "G" << false << lib_name + " does not load: ";
#endif
    }

    // One report; the folder, its drives and its library unchanged byte for
    // byte.
    void check()
    {
        QFETCH(QString, library);
        QFETCH(QString, drives);
        QFETCH(bool, ready);
        QFETCH(QString, text);

        work_folder w(drives, library == QLatin1String("stand-in"));
        QVERIFY(w.ok);
        if (library == QLatin1String("no upgrade function"))
            QVERIFY(QFile::copy(test_program("FW_DOUBLE_NO_UPGRADE", FW_DOUBLE_NO_UPGRADE_PATH), w.path(lib_name)));
        else if (library == QLatin1String("garbage"))
            QVERIFY(write_file(w.path(lib_name), "not a library at all\n"));
        // Taken after the library is in place, so any later difference comes from the tool's own
        // runs.
        const QStringList before = tree_of(w.dir.path());

        const run_result r = run_cli(w, {"check", "--json"});
        const QString all = transcript(r);
        // A report that says "not ready" is still a successful check, so the exit code is 0 in
        // every row.
        QVERIFY2(r.code == 0, qPrintable(all));
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        const QJsonObject upgrade = o.value("verdict").toObject().value("upgrade").toObject();
        QVERIFY2(upgrade.value("ready").toBool() == ready, qPrintable(all));
        QVERIFY2(upgrade.value("text").toString().contains(text), qPrintable(all));
        const QJsonObject lib = o.value("library").toObject();
        // Present means that the file is there, not that it loads: the garbage file counts as
        // present too.
        QCOMPARE(lib.value("present").toBool(), library != QLatin1String("none"));
        if (library == QLatin1String("stand-in")) {
            // SHA-256 has 256 bits, which makes 64 hexadecimal digits. The eight answers below are
            // the drives D to K, each reported even when an earlier one has answered.
            QCOMPARE(lib.value("sha256").toString().size(), 64);
            QCOMPARE(o.value("drives").toObject().value("answers").toArray().size(), 8);
        }
        QCOMPARE(tree_of(w.dir.path()), before);

        // The text form ends with the two verdicts.
        const run_result t = run_cli(w, {"check"});
        const QStringList lines = QString::fromUtf8(t.out).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() > 2 && lines.at(lines.size() - 2).startsWith(ready ? "upgrade: ready: " : "upgrade: not ready: ")
                     && lines.last().startsWith("boot: "),
                 qPrintable(transcript(t)));
        QCOMPARE(tree_of(w.dir.path()), before);
    }

#ifndef _WIN32
    void interrupt_during_upgrade_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    // Interrupted while the library writes: said at once, held until the
    // call returns, then the result; the drive holds wholly the new image.
    void interrupt_during_upgrade()
    {
        QFETCH(int, sig);
        // The slow drive keeps the upgrade running long enough for the signal to arrive in the
        // middle of it.
        work_folder w(QStringLiteral("G~"));
        QVERIFY(w.ok);
        QProcess p;
        p.setWorkingDirectory(w.dir.path());
        QVERIFY(start_program(p, cli(), {"upgrade", "newer.ufw", "--force"}).isEmpty());
        QByteArray err;
        QElapsedTimer t;
        t.start();
        // Waits for the 10% line, so that the signal is sent while the library is writing and not
        // during start-up. The short wait in each round lets the loop notice the 30-second limit
        // or an early end of the program.
        while (!err.contains("upgrading:  10%") && t.elapsed() < 30000 && p.state() == QProcess::Running) {
            p.waitForReadyRead(200);
            err += p.readAllStandardError();
        }
        QVERIFY2(err.contains("upgrading:  10%"), err.constData());
        ::kill(static_cast<pid_t>(p.processId()), sig);
        // The standard error read in the loop is already taken from the process, so the result
        // holds only what came later. The two parts are joined below before positions and progress
        // lines are checked.
        const run_result r = finish_program(p, cli(), 60000);
        const QString all = transcript(r) + "\n--- stderr before the signal:\n" + QString::fromUtf8(err);
        QVERIFY2(r.how == run_result::ended::normally && r.code == 0, qPrintable(all));
        err += r.err;
        const int notice = err.indexOf("interrupt held: the upgrade is running and is never stopped half-way");
        // The notice must come before the 100% line, so it was given during the upgrade and not
        // after it. If that line is missing its position is -1 and the check fails as well.
        QVERIFY2(notice >= 0 && notice < err.indexOf("upgrading: 100%"), qPrintable(all));
        QVERIFY2(r.out.contains("upgrade: done, drive G: now holds firmware FW-2"), qPrintable(all));
        QCOMPARE(read_file(w.path("drives/G/firmware.bin")), new_payload());
        QVERIFY(read_file(w.path("drives/G/device.ini")).contains("firmware=FW-2"));
        // Off a terminal: a line at every tenth, in order.
        QStringList tenths;
        // The prefix "upgrading:" is ten characters long, so mid(10) leaves the padded number, and
        // "upgrading:  10%" becomes "10%". The exact list then rules out skipped, repeated and
        // disordered steps.
        for (const QString &line : QString::fromUtf8(err).split('\n'))
            if (line.startsWith("upgrading:"))
                tenths += line.mid(10).trimmed();
        QCOMPARE(tenths, QStringList({"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}));
    }
#endif
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_cli)
#include "test_cli.moc"
