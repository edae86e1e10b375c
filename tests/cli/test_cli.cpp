// orv_upgrade_cli as a script runs it, against our stand-in firmware library
// and drive folders: each command's results, messages and exit code, the
// JSON form against docs/json.md, the lock shared with the window and with
// every user, interrupts held during the upgrade call and re-raised after
// it, closed pipes and full disks, file names byte for byte.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cstdio>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "json_doc.h"
#include "private_temp.h"
#include "qtest_report.h"
#include "run_program.h"
#include "test_files.h"
#include "ufw_format.h"

namespace {

// The name the tool looks for in its working folder, and the name its messages must print. Tests
// that want the library elsewhere rename the copy or leave it out through work_folder's second
// argument, so the default place is then truly empty.
const QString lib_name = QStringLiteral("orv_firmware_upgrade_x64.dll");

// Builds an upgrade image in memory for the chip and firmware ids given. ufw::build_image takes
// unsigned bytes, so the payload is cast on the way in and the result cast back on the way out;
// the bytes themselves are not changed.
QByteArray image_bytes(const char *chip, const char *firmware, const QByteArray &payload)
{
    const std::vector<unsigned char> image =
        ufw::build_image(chip, firmware, reinterpret_cast<const unsigned char *>(payload.constData()),
                         static_cast<std::size_t>(payload.size()));
    // This constructor copies the bytes, so the result stays valid after the vector `image` is
    // destroyed at the return.
    return QByteArray(reinterpret_cast<const char *>(image.data()), static_cast<int>(image.size()));
}

// The firmware content that the images of work_folder carry. It is computed, not random, so each
// call gives the same bytes: upgraded() compares a drive with a fresh call instead of keeping the
// original. Changing the formula changes the images and the expectation together.
QByteArray new_payload()
{
    QByteArray p;
    // The cast keeps the low byte: i = 0 gives 5, i = 1 gives 18, i = 19 gives 252, and i = 20
    // gives 265, which wraps to 9. As 13 is odd, all 256 byte values come up before the pattern
    // repeats, so zero bytes and line ends are among the content.
    for (int i = 0; i < 50000; ++i)
        p.append(static_cast<char>(i * 13 + 5));
    return p;
}

// The stand-in library, writable like any file of the folder (a read-only
// copy would keep the folder from being removed on Windows).
bool copy_library(const QString &to)
{
    // QFile::copy does not overwrite, so a second copy to the same name returns false.
    // setPermissions replaces the whole set of rights, which drops whatever the built library's
    // file had, and the write bit is the one that matters for removal.
    return QFile::copy(test_program("ORV_SIM", ORV_SIM_PATH), to)
           && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A drive folder as the stand-in reads it, from its shape: the drive's
// letter, then marks. Plain ("G"), a device of chip CHIP-A with firmware
// FW-1; "%" of chip CHIP-B instead; "!" whose stored firmware is a folder,
// which no upgrade can replace; "~" one that writes slowly, about 2 s an
// upgrade; "?" one whose description lacks its firmware, which the library
// answers with 24; "^" one that restarts for 2 s after an upgrade; "=" one
// that keeps reporting FW-1 after an upgrade.
bool make_drive(const QString &folder, const QString &shape)
{
    // Looks for the mark anywhere in the shape, so marks may be combined and their order does not
    // matter. The drive letter can't be taken for a mark, as no mark is a letter.
    const auto has = [&shape](char mark) { return shape.contains(QLatin1Char(mark)); };
    // The description starts with one chip line and grows by a line per mark. "G%" gives CHIP-B
    // with firmware FW-1; "G~" gives CHIP-A, FW-1 and the write delay; "E?" gives the chip line
    // alone.
    QByteArray ini = has('%') ? "chip=CHIP-B\n" : "chip=CHIP-A\n";
    if (!has('?'))
        ini += "firmware=FW-1\n";
    // The delay opens a window in which a test can act during an upgrade, such as a signal at 10 %
    // or a look at the open descriptors. Without it the upgrade could be over before the test has
    // reacted.
    if (has('~'))
        ini += "write_delay_ms=20\n";
    if (has('^'))
        ini += "restart_ms=2000\n";
    if (has('='))
        ini += "keeps_firmware_id=1\n";
    // The description is written before the firmware, and the first failure ends the function with
    // false. What was made up to then stays behind and goes with the temporary folder that holds
    // it.
    if (!QDir().mkpath(folder) || !write_file(folder + "/device.ini", ini))
        return false;
    // The file inside keeps the folder from being empty, so neither a rename over it nor a plain
    // removal of an empty folder can put a firmware file in its place.
    if (has('!'))
        return QDir().mkpath(folder + "/firmware.bin") && write_file(folder + "/firmware.bin/x", "x");
    // The text that tests look for to prove a drive was left alone; commands() compares it word
    // for word, so the two must change together.
    return write_file(folder + "/firmware.bin", "old firmware");
}

// A working folder as the tool finds it: the stand-in library, the images
// and the drive folders `drives` names, by their shapes (make_drive).
struct work_folder
{
    // Removes the folder with its drives, images and library when the test function returns, also
    // when a QVERIFY fails half-way. A process still running in it would lose its files, so tests
    // wait for their programs before they return.
    QTemporaryDir dir;
    // A constructor cannot report a failed QVERIFY to its test, so it records here whether each
    // step worked. Tests check it with QVERIFY(w.ok) first; otherwise a full disk would look like
    // a fault of the tool.
    bool ok = false;

    // `drives` is a comma-separated list of shapes: "G,H" makes two plain devices, and an empty
    // string makes none, without even a drives folder. With `with_library` false the caller puts
    // its own file, folder or nothing at the library's name.
    explicit work_folder(const QString &drives, bool with_library = true)
    {
        const QString root = dir.path();
        // The steps are joined with &&, so the first that fails keeps the later ones from running
        // and leaves `ok` false. same.ufw matches a plain device in chip and firmware, newer.ufw
        // differs in the firmware, other_chip.ufw in both.
        ok = dir.isValid()
             && (!with_library || copy_library(root + "/" + lib_name))
             && write_file(root + "/same.ufw", image_bytes("CHIP-A", "FW-1", new_payload()))
             && write_file(root + "/newer.ufw", image_bytes("CHIP-A", "FW-2", new_payload()))
             && write_file(root + "/other_chip.ufw", image_bytes("CHIP-B", "FW-2", new_payload()));
        QByteArray corrupt = image_bytes("CHIP-A", "FW-2", new_payload());
        // Flips four bits of the last byte. XOR with a value other than 0 changes the byte
        // whatever it was, and the length stays as it was, so the tool meets an image that reads
        // in full and is refused by the library (code 16 at ORV_loadUfwData).
        corrupt[corrupt.size() - 1] = static_cast<char>(corrupt.at(corrupt.size() - 1) ^ 0x55);
        ok = ok && write_file(root + "/corrupt.ufw", corrupt);
        // The first character names the folder and the whole text is the shape: "G~" becomes
        // drives/G of a slow device. Empty parts are skipped, so an empty list runs this loop zero
        // times.
        for (const QString &d : drives.split(QLatin1Char(','), Qt::SkipEmptyParts))
            ok = ok && make_drive(root + "/drives/" + d.left(1), d);
    }
    QString path(const QString &rel) const { return dir.path() + "/" + rel; }
    bool g_upgraded() const { return upgraded('G'); }
    // Whole content and no .part file, both: the .part file is there while an upgrade writes, so
    // finding one means the upgrade did not end. The images share one payload, so this cannot tell
    // FW-1 from FW-2; tests that care also look at the description or the program's lines.
    bool upgraded(char drive) const
    {
        const QString folder = path(QStringLiteral("drives/%1").arg(QLatin1Char(drive)));
        return read_file(folder + "/firmware.bin") == new_payload() && !QFileInfo(folder + "/firmware.bin.part").exists();
    }

    // Plugs in a device (make_drive's shape) as a whole: its drive appears
    // at once, with its description.
    bool plug(const QString &shape) const
    {
        // The device is put together under a name the tool does not ask for, beside the drives
        // folder and thus on the same file system. The rename then shows it in one step, so a
        // question in between can't meet a folder without its description.
        const QString staged = path(".plug-" + shape.left(1));
        // A work_folder made without drives has no drives folder yet, and a rename into a folder
        // that does not exist would fail.
        return QDir().mkpath(path("drives")) && make_drive(staged, shape)
               && renamed(staged, path("drives/" + shape.left(1)));
    }
    // Unplugs the device of `drive`: its drive is gone at once.
    bool unplug(char drive) const
    {
        // Renaming before deleting keeps the tool from seeing a drive that is half deleted, with a
        // firmware but no description, which it would report as something other than an absent
        // one.
        const QString gone = path(QStringLiteral(".gone-%1").arg(QLatin1Char(drive)));
        return renamed(path(QStringLiteral("drives/%1").arg(QLatin1Char(drive))), gone) && QDir(gone).removeRecursively();
    }

private:
    // Windows refuses to rename a folder while a file in it is open (the
    // library reads the description at every question): a few tries.
    static bool renamed(const QString &from, const QString &to)
    {
        // Up to 100 tries with 20 ms between them give about 2 s. On systems that rename folders
        // with open files the first try is enough; a rename that can't work, such as onto a folder
        // that is not empty, costs the 2 s and returns false.
        for (int i = 0; i < 100; ++i) {
            if (QDir().rename(from, to))
                return true;
            QThread::msleep(20);
        }
        return false;
    }
};

// Every entry below `root` with its content's hash, for "nothing changed".
QStringList tree_of(const QString &root)
{
    // Gives one text line per entry, files with their SHA-256, folders with their name alone.
    // Comparing two such lists shows files added, removed, renamed or rewritten; it does not show
    // changed times or rights.
    QStringList out;
    // Hidden and System are asked for so that dot names, FIFOs and links that lead nowhere are
    // listed too. Without them lock_path() would not notice that the tool had removed one of these
    // from the lock's path.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = QDir(root).relativeFilePath(path);
        // Content is read just for what is a regular file. Opening a FIFO for reading would wait
        // for a writer and hang the test, and lock_path() puts one in this tree.
        if (info.isFile())
            entry += QLatin1Char(' ')
                     + QString::fromLatin1(QCryptographicHash::hash(read_file(path), QCryptographicHash::Sha256).toHex());
        out << entry;
    }
    // The order in which a folder's entries come is not defined, so two runs over an unchanged
    // tree could differ without the sort.
    out.sort();
    return out;
}

// One place that names the program under test, so run_cli, live_run and run_bash start the same
// one.
QString cli()
{
    return test_program("ORV_CLI", ORV_CLI_PATH);
}

// Runs the program in the test's folder to its end and returns its output and status. The working
// folder matters: the library, the drives and relative image names are found from there. For a
// test that must act during the run, live_run takes its place.
run_result run_cli(const work_folder &w, const QStringList &args, const QProcessEnvironment &env = {})
{
    run_options options;
    options.dir = w.dir.path();
    options.env = env;
    options.timeout_ms = 60000;
    run_result r = run_program(cli(), args, options);
    // Windows ends the lines it writes in text mode with CR LF.
    r.out.replace("\r\n", "\n");
    // Both streams are brought to plain LF, so that expected texts and json_of's count of newlines
    // hold on each platform.
    r.err.replace("\r\n", "\n");
    return r;
}

// Starts from the whole environment of the test process and sets one variable on top, replacing a
// value it already had. Passing an environment with nothing but the variable would take away PATH
// and the settings this suite made.
QProcessEnvironment env_with(const QString &name, const QString &value)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(name, value);
    return env;
}

// The text shown with a failed check. The output goes in through one arg call with two values,
// which replaces both marks in a single pass: a "%3" that happens to stand in the program's output
// stays as it is, where two chained calls would fill it in.
QString transcript(const run_result &r)
{
    return QStringLiteral("exit %1\n--- stdout:\n%2--- stderr:\n%3")
        .arg(r.code)
        .arg(QString::fromUtf8(r.out), QString::fromUtf8(r.err));
}

// Splits at LF and drops empty parts, so the newline at the end gives no extra entry. Blank lines
// vanish as well, which means the line counts in the tests are counts of lines with text.
QStringList lines_of(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// `got` line for line; an expected line ending in '*' stands for every line
// that starts with what comes before it.
bool lines_match(const QStringList &got, const QStringList &expected)
{
    // With the sizes equal, the index used below is valid in both lists, and a line too many or
    // too few is a mismatch in itself.
    if (got.size() != expected.size())
        return false;
    for (int i = 0; i < got.size(); ++i) {
        const QString &e = expected.at(i);
        // "checksum: 0x*" loses its star and accepts any line that starts with "checksum: 0x". It
        // follows that an expected line can't ask for a literal star at its end.
        if (e.endsWith(QLatin1Char('*')) ? !got.at(i).startsWith(e.chopped(1)) : got.at(i) != e)
            return false;
    }
    return true;
}

// The four lines that info prints, and that upgrade prints first once the image is accepted. The
// checksum is left open by its star, as lines_match reads it, so the tests do not depend on how it
// is computed.
QStringList image_lines(const QString &file, const char *chip, const char *firmware)
{
    return {"image: " + file, "checksum: 0x*", QStringLiteral("chip (PID): ") + chip,
            QStringLiteral("firmware (VID): ") + firmware};
}

// The last line of an upgrade without --verify.
QString done_line(const char *firmware, char drive)
{
    // Several tests compare whole lines with this text, and with "\n" added to it where the output
    // went to a file. Keeping the wording here means a changed message is changed in one place.
    return QStringLiteral("upgrade: done, wrote firmware %1 to drive %2:, not read back (--verify asks the device again)")
        .arg(QLatin1String(firmware))
        .arg(QLatin1Char(drive));
}

// The three lines for a drive that answered. The default chip and firmware are those of a plain
// make_drive shape, so most callers pass the letter alone.
QStringList device_lines(char drive, const char *chip = "CHIP-A", const char *firmware = "FW-1")
{
    return {QStringLiteral("drive: %1:").arg(QLatin1Char(drive)), QStringLiteral("device chip (PID): ") + chip,
            QStringLiteral("device firmware (VID): ") + firmware};
}

// Finds a file of the source tree by its path from the source folder. The environment variable
// stands in for docs/json.md alone; README.md, which another test reads, comes from the source
// folder whatever is set.
QString source_file(const char *rel)
{
    // A copy staged for a run as another user, who may not enter the source
    // folder (run_unprivileged.sh).
    if (qstrcmp(rel, "docs/json.md") == 0 && qEnvironmentVariableIsSet("ORV_JSON_DOC"))
        return qEnvironmentVariable("ORV_JSON_DOC");
    return QStringLiteral(ORV_SOURCE_DIR "/") + QLatin1String(rel);
}

// The one JSON object on standard output, or why there is none.
QJsonObject json_of(const run_result &r, QString &problem)
{
    // One newline in all, and at the end: this refuses a second line, text before the object on a
    // line of its own, and an object whose newline was not written. An empty output fails here
    // too.
    if (!r.out.endsWith('\n') || r.out.count('\n') != 1) {
        problem = QStringLiteral("standard output is not one line");
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    // `problem` is written on failure and left alone on success, so callers pass a fresh, empty
    // string and check that it is still empty. An array or a bare value parses without an error,
    // and is refused by the second condition.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        problem = QStringLiteral("not a JSON object: ") + error.errorString();
    return doc.object();
}

// What `o` is missing or has wrong: against docs/json.md, and the frame's
// own rules (the status, a failure's message and reason).
QStringList json_problems(const QJsonObject &o, int status)
{
    // The document is read once, at the first call, and kept for the rest of the process. If it
    // could not be read, each call returns that error, so no test passes because there was nothing
    // to compare with.
    static const json_doc doc(source_file("docs/json.md"));
    if (!doc.error().isEmpty())
        return {doc.error()};
    QStringList problems = doc.problems(o);
    // Compares the code inside the object with the status the caller passes. That is the process's
    // own status for a single command; in a bench it is the code of the one device's object, since
    // just the summary speaks for the process.
    if (o.value("exit_code").toInt() != status)
        problems << QStringLiteral("exit_code %1, the status %2").arg(o.value("exit_code").toInt()).arg(status);
    if (o.value("schema").toInt() != 1)
        problems << QStringLiteral("schema is not 1");
    // A script that fails needs something to show, so a status other than 0 must come with both
    // texts filled; toString gives an empty text for a key that is absent or null.
    if (status != 0 && (o.value("message").toString().isEmpty() || o.value("reason").toString().isEmpty()))
        problems << QStringLiteral("a failure without its message or reason");
    return problems;
}

// The value at "a.b.0.c" in `o`, as text: "null", "true", a number, a string.
QString field(const QJsonObject &o, const QString &key)
{
    // Walks the path one part at a time, with a part read as an index when the value so far is an
    // array. "answers.3.drive" takes the answers array, then its entry 3, which is G as D has
    // index 0, then that object's drive.
    QJsonValue v = o;
    for (const QString &part : key.split('.'))
        v = v.isArray() ? v.toArray().at(part.toInt()) : v.toObject().value(part);
    // A key that is not there and an index past the end both end as undefined and come out as
    // "(none)", while a JSON null comes out as "null". The tables rely on the difference:
    // "device=null" demands the key, "device=(none)" demands that it is absent.
    return v.isNull()        ? QStringLiteral("null")
           : v.isUndefined() ? QStringLiteral("(none)")
           : v.isBool()      ? QString(v.toBool() ? "true" : "false")
           : v.isDouble()    ? QString::number(v.toDouble())
                             : v.toString();
}

// Each line of `text` as a JSON object, or why one is not.
QList<QJsonObject> json_lines(const QByteArray &text, QString &problem)
{
    // Reads JSON Lines, as the bench prints them and --record writes them. The first line that
    // does not parse ends the function with an empty list and its text in `problem`, so callers
    // check `problem` before they count objects.
    QList<QJsonObject> out;
    for (const QString &line : lines_of(text)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            problem = QStringLiteral("not a JSON object: %1: %2").arg(error.errorString(), line);
            return {};
        }
        out << doc.object();
    }
    return out;
}

// What is wrong with a line of JSON that is not the program's result (a
// progress line, a record line), against its section of docs/json.md.
QStringList doc_problems_as(const QJsonObject &o, const QString &section)
{
    // Holds its own copy of the document, apart from the one in json_problems, also read at the
    // first call. The section is named by its heading, so renaming a heading in docs/json.md
    // breaks the callers that pass it.
    static const json_doc doc(source_file("docs/json.md"));
    return doc.error().isEmpty() ? doc.problems_as(o, section) : QStringList{doc.error()};
}

// A run of the program that the test talks to while it runs: it plugs in
// and unplugs devices and reads the lines as they come.
struct live_run
{
    // Nothing here runs an event loop, so `proc` moves data and notices the end of the program
    // just inside Qt's waiting functions. That is why wait_for and finish, and not a plain sleep,
    // drive it.
    QProcess proc;
    // What the program wrote so far, and it grows over the whole run. Counts in it are totals
    // since the start, which is how wait_for and bench() use it.
    QByteArray out;
    QByteArray err;

    // Starts the program in the test's folder and returns at once with an empty text, or with what
    // went wrong. Callers verify that it is empty before they wait for any output.
    QString start(const work_folder &w, const QStringList &args)
    {
        return start_program(proc, cli(), args, {w.dir.path(), QProcessEnvironment(), 60000, 60000});
    }
    // Moves what has arrived into `out` and `err`. The line ends are replaced over the whole text
    // and not over the new piece alone, since a CR may end one piece and its LF begin the next.
    void take()
    {
        out += proc.readAllStandardOutput();
        err += proc.readAllStandardError();
        out.replace("\r\n", "\n");
        err.replace("\r\n", "\n");
    }
    // Waits until standard output (or error) holds `text` `n` times.
    bool wait_for(const QByteArray &text, int n = 1, bool in_err = false, int timeout_ms = 60000)
    {
        // `n` counts from the start of the run, not from this call: waiting for the second
        // device's line asks for 2 even though the first was seen before. A text that is already
        // there returns true at once.
        QElapsedTimer t;
        t.start();
        // The output is taken and searched before the state is looked at. A program that writes
        // the line and ends at once would otherwise be reported as one that never wrote it.
        for (;;) {
            take();
            if ((in_err ? err : out).count(text) >= n)
                return true;
            if (t.elapsed() > timeout_ms || proc.state() == QProcess::NotRunning)
                return false;
            // Gives QProcess up to 50 ms to read from the pipes and to notice an ended program,
            // and keeps the loop from spinning. Its result is not used: the next round looks at
            // both streams anyway.
            proc.waitForReadyRead(50);
        }
    }
    // The end of the run, with all it wrote.
    run_result finish(int timeout_ms = 60000)
    {
        // Ends the run and puts together what earlier take calls collected and what finish_program
        // returns, in that order, so the result reads as if the program had been run in one go.
        run_result r = finish_program(proc, cli(), timeout_ms);
        take();
        r.out = out + r.out;
        r.err = err + r.err;
        // Once more after joining, as a CR LF pair may lie across the seam between the two parts.
        r.out.replace("\r\n", "\n");
        r.err.replace("\r\n", "\n");
        return r;
    }
    // Takes the latest output first, so a failure message shows what the program had written at
    // that moment. As a side effect `out` and `err` are up to date afterwards.
    QString transcript() { take(); return QStringLiteral("--- stdout:\n%1--- stderr:\n%2").arg(QString::fromUtf8(out), QString::fromUtf8(err)); }
};

#ifndef _WIN32
// Runs a bash script in the folder, as a script would run the program:
// `$0` is the program, `$1`... the arguments.
run_result run_bash(const work_folder &w, const QString &script, const QStringList &args = {},
                    const QProcessEnvironment &env = {})
{
    run_options options;
    options.dir = w.dir.path();
    options.env = env;
    options.timeout_ms = 90000;
    // With bash -c, the first word after the script becomes `$0` and the rest `$1` onwards. The
    // program's path thus reaches the script as an argument and needs no quoting inside its text.
    return run_program(QStringLiteral("bash"), QStringList{"-c", script, cli()} + args, options);
}

// Looks at the effective user, as that is the one the system's permission checks go by.
bool is_root()
{
    return ::geteuid() == 0;
}
#endif

} // namespace

// The suite runs the real program once or more per test and judges it from outside: exit status,
// both output streams, and the files left on the drives. Each test builds a work_folder of its
// own, so upgrades in one can't affect another; what the tests share is `temp`, with its lock
// folder. A function with the suffix _data fills the table that QtTest feeds row by row to the
// function of the same name.
class test_cli : public QObject
{
    Q_OBJECT

    // The upgrade lock of this suite's processes only.
    private_temp temp;

private slots:
    // QtTest runs this before the tests and gives up the suite when it fails. Without a private
    // lock folder the programs started here could meet an upgrade that runs outside the suite.
    void initTestCase() { QVERIFY(temp.valid()); }

    // The main table: a command line, the drives plugged in, and everything a script could see of
    // the run. Standard output is compared line for line, standard error just for one part, since
    // it also carries diagnostic lines.
    void commands_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("drives");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("out"); // standard output, line for line
        QTest::addColumn<QString>("err_has");
        QTest::addColumn<QString>("g_firmware"); // drive G's firmware afterwards: "old", "new" or "" (no G)

        const QStringList none;
        QTest::newRow("info") << QStringList{"info", "newer.ufw"} << "" << 0 << image_lines("newer.ufw", "CHIP-A", "FW-2")
                              << "ORV_getUfwPidVid= 0 pid= 'CHIP-A' vid= 'FW-2'" << "";
        QTest::newRow("info, corrupt image")
            << QStringList{"info", "corrupt.ufw"} << "" << 4 << none
            << "image rejected: the library refused corrupt.ufw at ORV_loadUfwData with code 16" << "";
        // The expected text stops after the colon, because what follows is the reason in the
        // system's own words and differs between platforms.
        QTest::newRow("info, no such file") << QStringList{"info", "absent.ufw"} << "" << 4 << none
                                            << "image rejected: absent.ufw could not be read: " << "";
        QTest::newRow("query, no drive") << QStringList{"query"} << "" << 5 << none
                                         << "no drive answered: D: to K: were asked" << "";
        QTest::newRow("query, G") << QStringList{"query"} << "G" << 0 << device_lines('G') << "findded usb drv: G"
                                  << "old";
        // With --all each of the eight drives gets a line, code 21 where none is plugged in. Both
        // G and J answer, yet the device lines that follow are G's alone: the first answering
        // drive from D on is the one taken.
        QTest::newRow("query --all")
            << QStringList{"query", "--all"} << "G,J" << 0
            << QStringList{"D: 21", "E: 21", "F: 21", "G: 0 chip (PID) CHIP-A, firmware (VID) FW-1", "H: 21", "I: 21",
                           "J: 0 chip (PID) CHIP-A, firmware (VID) FW-1", "K: 21"}
                   + device_lines('G')
            << "ORV_queryDevice'K'= 21" << "old";
        // A small letter is accepted and shown as a capital. G has a device, but naming H means H
        // alone is asked, so the run ends with 5 and does not fall back to G.
        QTest::newRow("query --drive h, device on G")
            << QStringList{"query", "--drive", "h"} << "G" << 5 << none << "no drive answered: H: was asked" << "old";
        QTest::newRow("query --drive=D") << QStringList{"query", "--drive=D"} << "D" << 0 << device_lines('D')
                                         << "findded usb drv: D" << "";
        QTest::newRow("query --drive D:") << QStringList{"query", "--drive", "D:"} << "D" << 0 << device_lines('D')
                                          << "findded usb drv: D" << "";
        QTest::newRow("upgrade, same firmware")
            << QStringList{"upgrade", "same.ufw"} << "G" << 0
            << image_lines("same.ufw", "CHIP-A", "FW-1") + device_lines('G')
                   + QStringList{done_line("FW-1", 'G')}
            << "upgrading: 100%" << "new";
        // The image and the device are both printed before the refusal, so standard output has
        // their lines though the status is 7. G's old firmware shows that the check comes before
        // any writing.
        QTest::newRow("upgrade, firmware mismatch")
            << QStringList{"upgrade", "newer.ufw"} << "G" << 7
            << image_lines("newer.ufw", "CHIP-A", "FW-2") + device_lines('G')
            << "firmware mismatch: the image holds firmware FW-2, the device on G: reports FW-1; --force" << "old";
        QTest::newRow("upgrade --force")
            << QStringList{"upgrade", "newer.ufw", "--force"} << "G" << 0
            << image_lines("newer.ufw", "CHIP-A", "FW-2") + device_lines('G')
                   + QStringList{done_line("FW-2", 'G')}
            << "checkbox:  True" << "new";
        // --force lifts the firmware check, not the chip check: this image differs from the device
        // in both, and the run ends with 6 and not with 7.
        QTest::newRow("upgrade, chip mismatch, forced")
            << QStringList{"upgrade", "--force", "other_chip.ufw"} << "G" << 6
            << image_lines("other_chip.ufw", "CHIP-B", "FW-2") + device_lines('G')
            << "chip mismatch: the image is for chip CHIP-B, the device on G: is chip CHIP-A" << "old";
        QTest::newRow("upgrade, corrupt image") << QStringList{"upgrade", "corrupt.ufw"} << "G" << 4 << none
                                                << "at ORV_loadUfwData with code 16" << "old";
        // The image is read and printed before any drive is asked, so its four lines appear even
        // though no drive answers.
        QTest::newRow("upgrade, no drive") << QStringList{"upgrade", "same.ufw"} << "" << 5
                                           << image_lines("same.ufw", "CHIP-A", "FW-1") << "请查询升级设备!" << "";
        // Two drives answer and the named one is upgraded. The "old" at the end is about G, which
        // must stay untouched although it comes first in the order.
        QTest::newRow("upgrade --drive H: of G and H")
            << QStringList{"upgrade", "same.ufw", "--drive", "H:"} << "G,H" << 0
            << image_lines("same.ufw", "CHIP-A", "FW-1") + device_lines('H')
                   + QStringList{done_line("FW-1", 'H')}
            << "ORV_upgradeDevice'H'= 0" << "old";
        // No "upgrade: done" after the library's upgrade failed.
        QTest::newRow("upgrade, library fails")
            << QStringList{"upgrade", "same.ufw"} << "G!" << 9
            << image_lines("same.ufw", "CHIP-A", "FW-1") + device_lines('G')
            << "upgrade failed: the library returned 33 for drive G:" << "";
        QTest::newRow("--library elsewhere")
            << QStringList{"--library", "lib/" + lib_name, "query"} << "G" << 0 << device_lines('G')
            << "orv_lib_path = lib/" + lib_name << "old";
        // The same option in its joined spelling, and after the command instead of before it.
        QTest::newRow("--library=FILE") << QStringList{"query", "--library=lib/" + lib_name} << "G" << 0
                                        << device_lines('G') << "orv_lib_path = lib/" + lib_name << "old";
        // Wrong command lines: nothing asked, nothing on standard output.
        QTest::newRow("no command") << QStringList{} << "" << 2 << none << "no command given" << "";
        QTest::newRow("unknown command") << QStringList{"flash"} << "" << 2 << none << "unknown command flash" << "";
        QTest::newRow("info without image") << QStringList{"info"} << "" << 2 << none << "info needs an image file"
                                            << "";
        QTest::newRow("an extra argument") << QStringList{"query", "G"} << "G" << 2 << none
                                           << "unexpected argument G" << "old";
        QTest::newRow("option of another command") << QStringList{"query", "--force"} << "" << 2 << none
                                                   << "--force does not go with query" << "";
        QTest::newRow("--library with boot") << QStringList{"boot", "--library", "x.dll"} << "" << 2 << none
                                             << "--library does not go with boot" << "";
        QTest::newRow("drive outside D to K") << QStringList{"upgrade", "same.ufw", "--drive", "C"} << "G" << 2 << none
                                              << "--drive takes one of the drives D to K, not C" << "old";
        // A value must be one letter with at most a colon behind it. HX starts with a letter in
        // range, and H is plugged in, so taking the first character alone would upgrade the wrong
        // drive instead of refusing.
        QTest::newRow("--drive HX") << QStringList{"upgrade", "same.ufw", "--drive", "HX"} << "G,H" << 2 << none
                                    << "--drive takes one of the drives D to K, not HX" << "old";
        QTest::newRow("--drive G1") << QStringList{"query", "--drive", "G1"} << "G" << 2 << none
                                    << "--drive takes one of the drives D to K, not G1" << "old";
        // The two spellings of the option count as the same one. Neither value wins: the command
        // line is refused and both drives stay as they were.
        QTest::newRow("--drive twice") << QStringList{"upgrade", "same.ufw", "--drive", "G", "--drive=H"} << "G,H" << 2
                                       << none << "--drive is given more than once" << "old";
        QTest::newRow("--drive without its value") << QStringList{"query", "--drive"} << "G" << 2 << none
                                                   << "--drive needs a value" << "old";
        QTest::newRow("--drive with --all") << QStringList{"query", "--all", "--drive", "G"} << "G" << 2 << none
                                            << "--drive does not go with --all" << "old";
        QTest::newRow("a flag with a value") << QStringList{"upgrade", "same.ufw", "--force=yes"} << "G" << 2 << none
                                             << "--force takes no value" << "old";
        QTest::newRow("-q") << QStringList{"-q", "query"} << "G" << 2 << none << "unknown option -q" << "old";
        // As the value of --verify is optional, a value set apart can't be told from a further
        // argument, so the message shows the joined form to use.
        QTest::newRow("--verify with its value apart") << QStringList{"upgrade", "same.ufw", "--verify", "5"} << "G" << 2
                                                        << none << "--verify takes its value joined to it: --verify=5"
                                                        << "old";
        QTest::newRow("--count without --each") << QStringList{"upgrade", "same.ufw", "--count", "2"} << "G" << 2 << none
                                                << "--count goes with --each" << "old";
        QTest::newRow("--each with query") << QStringList{"query", "--each"} << "G" << 2 << none
                                           << "--each does not go with query" << "old";
        // The joined spelling is needed to get a negative number across as a value, since "-1" set
        // apart could be read as an option.
        QTest::newRow("--wait below 0") << QStringList{"query", "--wait=-1"} << "G" << 2 << none
                                        << "--wait takes seconds, 0 or more, not -1" << "old";
        QTest::newRow("check --require what") << QStringList{"check", "--require", "flash"} << "G" << 2 << none
                                              << "--require takes upgrade or boot, not flash" << "old";
        QTest::newRow("--version") << QStringList{"--version"} << "" << 0
                                   << QStringList{QStringLiteral("orv_upgrade_cli ") + ORV_PROJECT_VERSION} << "" << "";
    }

    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, drives);
        QFETCH(int, code);
        QFETCH(QStringList, out);
        QFETCH(QString, err_has);
        QFETCH(QString, g_firmware);

        work_folder w(drives);
        QVERIFY(w.ok);
        // The rows that name lib/ get the library moved there, which leaves the default place
        // empty. The command can then succeed just by following the option.
        if (args.join(' ').contains("lib/" + lib_name)) {
            QVERIFY(QDir().mkpath(w.path("lib")));
            QVERIFY(QFile::rename(w.path(lib_name), w.path("lib/" + lib_name)));
        }
        const run_result r = run_cli(w, args);
        const QString all = transcript(r);
        // How the program ended is checked before its code: the code of a run that crashed or
        // timed out says nothing about the command.
        QVERIFY2(r.how == run_result::ended::normally, qPrintable(all));
        QVERIFY2(r.code == code, qPrintable(all));
        QVERIFY2(lines_match(lines_of(r.out), out), qPrintable("standard output is not\n" + out.join('\n') + "\n" + all));
        QVERIFY2(QString::fromUtf8(r.err).contains(err_has), qPrintable(all));
        // The library's path is logged when the library is about to be used. Its absence for code
        // 2 shows that a wrong command line is refused before the library is touched.
        if (code == 2)
            QVERIFY2(!r.err.contains("orv_lib_path"), qPrintable(all));
        // The table's third value, an empty text, skips both comparisons. It stands for rows
        // without a G, and for the "G!" row, where firmware.bin is a folder and can't be read as a
        // file.
        if (g_firmware == QLatin1String("old"))
            QVERIFY2(read_file(w.path("drives/G/firmware.bin")) == "old firmware", qPrintable(all));
        else if (g_firmware == QLatin1String("new"))
            QVERIFY2(read_file(w.path("drives/G/firmware.bin")) == new_payload(), qPrintable(all));
    }

    // Start-up without the library: the window's own words on standard
    // error, which name the file tried in the system's words (no name the
    // loader made up), and nothing on standard output but the JSON object.
    void library_missing()
    {
        work_folder w(QStringLiteral("G"), false);
        QVERIFY(w.ok);
        // Both forms of output in turn. The message on standard error must be the same in both;
        // --json adds the object on standard output and takes nothing away.
        for (const bool json : {false, true}) {
            const run_result r = run_cli(w, json ? QStringList{"query", "--json"} : QStringList{"query"});
            const QString all = transcript(r);
            QVERIFY2(r.code == 3, qPrintable(all));
            const QString folder = QDir::toNativeSeparators(QDir(w.dir.path()).absolutePath());
            // The expected text goes on past the colon with the folder again, as the reason begins
            // with the full path of the file that was tried.
            QVERIFY2(QString::fromUtf8(r.err).contains("cannot load the firmware library ./" + lib_name
                                                       + " from the folder " + folder + ": " + folder),
                     qPrintable(all));
            // On Linux a loader may try the name with an ending of its own added, and Qt has its
            // own wording for a failed load. Neither may reach the user, who would look for a file
            // that was never meant to exist.
            QVERIFY2(!r.err.contains(".dll.so") && !r.err.contains("Cannot load library"), qPrintable(all));
            QString problem;
            // Called for both forms, but `problem` is looked at just for JSON: without it standard
            // output is empty and the parse is bound to fail.
            const QJsonObject o = json_of(r, problem);
            if (json) {
                QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
                QCOMPARE(o.value("result").toString(), QStringLiteral("library"));
                QVERIFY(o.value("reason").toString().contains(lib_name));
                QVERIFY(!o.value("message_zh").toString().isEmpty());
                const QStringList problems = json_problems(o, 3);
                QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
            } else {
                QVERIFY2(r.out.isEmpty(), qPrintable(all));
            }
        }
    }

    // The Linux launcher starts the program in the library's folder and
    // names the caller's: an image and a library named by a relative path
    // are the caller's, for the commands and for check alike.
    void paths_of_the_caller_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("library"); // the library check reports, from the working folder
        // The library column stays empty where the command does not report the library's path;
        // just the check rows use it.
        QTest::newRow("info IMAGE") << QStringList{"info", "mine.ufw"} << QString();
        QTest::newRow("query --library") << QStringList{"query", "--library", "mine.dll"} << QString();
        QTest::newRow("check --library") << QStringList{"check", "--library", "mine.dll", "--json"}
                                         << "caller/mine.dll";
        // Without --library both take the working folder's library, not one
        // of the caller's folder.
        QTest::newRow("query, no --library") << QStringList{"query"} << QString();
        QTest::newRow("check, no --library") << QStringList{"check", "--json"} << lib_name;
    }

    void paths_of_the_caller()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, library);
        // The working folder has no library of its own.
        work_folder w(QStringLiteral("G"), false);
        QVERIFY(w.ok);
        QVERIFY(QDir().mkpath(w.path("caller")));
        QVERIFY(copy_library(w.path("caller/mine.dll")));
        // First a working library goes into both folders, then the lines below take away or add
        // what the row needs. With --library the working folder's copy is removed, so a tool that
        // ignored the option would find none.
        QVERIFY(copy_library(w.path(lib_name)));
        QVERIFY(QFile::rename(w.path("newer.ufw"), w.path("caller/mine.ufw")));
        if (args.contains("mine.dll"))
            QVERIFY(QFile::remove(w.path(lib_name)));
        // A library of the caller's folder under the working folder's name,
        // which no command may take.
        if (!args.contains("--library"))
            QVERIFY(write_file(w.path("caller/" + lib_name), "not a library at all\n"));
        // ORV_CALLER_DIR plays the launcher's part. The program still runs in the work folder, so
        // an option or image resolved against the current folder would not be found.
        const run_result r = run_cli(w, args, env_with("ORV_CALLER_DIR", w.path("caller")));
        const QString all = transcript(r);
        QVERIFY2(r.code == 0, qPrintable(all));
        if (args.first() == QLatin1String("info")) {
            QVERIFY2(r.out.contains("firmware (VID): FW-2"), qPrintable(all));
        } else if (args.first() == QLatin1String("query")) {
            QVERIFY2(r.out.contains("drive: G:"), qPrintable(all));
        } else {
            QString problem;
            const QJsonObject o = json_of(r, problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
            // Both sides are brought to absolute paths with forward slashes, as the program prints
            // the system's own separators. The row "check, no --library" expects the work folder's
            // file, not the text file of the same name in caller/.
            QCOMPARE(QDir::fromNativeSeparators(field(o, "library.file")), QDir(w.dir.path()).absoluteFilePath(library));
            QCOMPARE(field(o, "drives.first.drive"), QStringLiteral("G"));
            QCOMPARE(field(o, "verdict.upgrade.ready"), QStringLiteral("true"));
        }
    }

    // A folder, a FIFO or a device named as the library: every command that
    // loads it, and check, ends at once with what it is, and nothing waits
    // for the other end of a FIFO.
    void library_not_a_file_data()
    {
        QTest::addColumn<QString>("kind"); // "folder", "fifo", "device"
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("refusal");
        // Info and upgrade need an image on their command line, query and check do not; same.ufw
        // exists, so the library is the one thing wrong in each row.
        const QStringList commands[] = {{"info", "same.ufw"}, {"query"}, {"upgrade", "same.ufw"}, {"check"}};
        struct kind
        {
            const char *name;
            const char *refusal;
        };
        QList<kind> kinds{{"folder", "is a folder"}};
#ifndef _WIN32
        kinds << kind{"fifo", "is not a regular file"} << kind{"device", "is not a regular file"};
#endif
        // Each kind meets each command: four rows on Windows, where the folder is the one kind,
        // and twelve elsewhere. The row's name comes from the kind and the command's first word.
        for (const kind &k : kinds)
            for (const QStringList &c : commands)
                QTest::addRow("%s, %s", k.name, qPrintable(c.first())) << k.name << c << k.refusal;
    }

    void library_not_a_file()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QFETCH(QString, refusal);
        work_folder w(QStringLiteral("G"), false);
        QVERIFY(w.ok);
        // The name the message must show. For the folder and the FIFO it is the library's usual
        // name, for the device the last part of /dev/zero.
        QString name = lib_name;
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(w.path(lib_name)));
        } else if (kind == QLatin1String("fifo")) {
#ifndef _WIN32
            // The FIFO has no writer. A program that simply opened it for reading would stop there
            // and wait.
            QVERIFY(::mkfifo(QFile::encodeName(w.path(lib_name)).constData(), 0600) == 0);
#endif
        } else {
            args << "--library" << "/dev/zero";
            name = QStringLiteral("zero");
        }
        run_options options;
        options.dir = w.dir.path();
        // Shorter than run_cli's 60 s, as the point is that the command ends by itself: one that
        // blocks on the FIFO or reads on and on from /dev/zero runs into this limit and fails the
        // check of `how`.
        options.timeout_ms = 20000;
        const run_result r = run_program(cli(), args, options);
        const QString all = transcript(r);
        QVERIFY2(r.how == run_result::ended::normally, qPrintable(all));
        // check reports what it finds and ends with 0 as long as --require is not given, so its
        // refusal stands on standard output. The other commands need the library, end with 3 and
        // say so on standard error.
        const bool check = args.first() == QLatin1String("check");
        QVERIFY2(r.code == (check ? 0 : 3), qPrintable(all));
        // The two wordings number their marks differently: for check %1 is the name, used twice,
        // and %2 the refusal, while in the other %1 is the refusal. The arguments are passed in
        // matching order.
        const QString said = check ? QStringLiteral("upgrade: not ready: %1 is not a library file (it %2): put the "
                                                    "vendor's %1 in its place")
                                         .arg(name, refusal)
                                   : QStringLiteral("is not a library file (it %1). Put the vendor's %2 in its place.")
                                         .arg(refusal, name);
        QVERIFY2(QString::fromUtf8(check ? r.out : r.err).contains(said), qPrintable(all));
        QVERIFY2(!r.out.contains("  loads: "), qPrintable(all));
    }

    void json_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("drives");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("fields"); // "a.b=value" pairs; value "null" for a JSON null, "(none)" absent

        QTest::newRow("info") << QStringList{"info", "newer.ufw"} << "G" << 0 << "ok"
                              << QStringList{"image.pid=CHIP-A", "image.vid=FW-2", "image.loaded=true", "image.step=done"};
        QTest::newRow("info, corrupt") << QStringList{"info", "corrupt.ufw"} << "G" << 4 << "image_rejected"
                                       << QStringList{"image.step=ORV_loadUfwData", "image.library_code=16",
                                                      "image.pid=null", "library_code=16",
                                                      "reason=ORV_loadUfwData returned 16"};
        QTest::newRow("info, a folder") << QStringList{"info", "drives"} << "G" << 4 << "image_rejected"
                                        << QStringList{"image.step=read", "reason=is a folder", "library_code=(none)"};
        QTest::newRow("query") << QStringList{"query"} << "G" << 0 << "ok"
                               << QStringList{"answers.3.drive=G", "answers.3.vid=FW-1", "device.drive=G", "all=false"};
        // The answers run from D to K, so index 0 is D, 3 is G and 7 is K. The two codes show a
        // drive without a device (21) next to one that answers (0).
        QTest::newRow("query --all") << QStringList{"query", "--all"} << "G" << 0 << "ok"
                                     << QStringList{"answers.0.library_code=21", "answers.3.library_code=0",
                                                    "answers.7.drive=K", "device.drive=G"};
        QTest::newRow("query, no drive") << QStringList{"query"} << "" << 5 << "no_drive"
                                         << QStringList{"device=null", "answers.7.library_code=21"};
        // The one drive asked answers 24: its code, not only "no drive".
        QTest::newRow("query --drive E, broken") << QStringList{"query", "--drive", "E"} << "E?" << 5 << "no_drive"
                                                 << QStringList{"library_code=24", "answers.0.library_code=24"};
        // The upgrade function was never called, so its code is absent from the object, not 0,
        // which would read as success.
        QTest::newRow("upgrade, mismatch") << QStringList{"upgrade", "newer.ufw"} << "G" << 7 << "firmware_mismatch"
                                           << QStringList{"device_before.vid=FW-1", "image.vid=FW-2", "force=false",
                                                          "upgrade_code=(none)"};
        QTest::newRow("upgrade --force")
            << QStringList{"upgrade", "newer.ufw", "--force"} << "G" << 0 << "ok"
            << QStringList{"upgrade_code=0", "progress=100", "interrupt_held=false", "device_before.vid=FW-1",
                           "message=wrote firmware FW-2 to drive G:, not read back (--verify asks the device again)",
                           "device=(none)", "verified=(none)"};
        QTest::newRow("upgrade, chip") << QStringList{"upgrade", "other_chip.ufw", "--force"} << "G" << 6
                                       << "chip_mismatch" << QStringList{"device_before.pid=CHIP-A"};
        QTest::newRow("upgrade, no drive") << QStringList{"upgrade", "same.ufw", "--drive", "E"} << "E?" << 5
                                           << "no_drive" << QStringList{"library_code=24", "device_before=(none)"};
        QTest::newRow("upgrade, library fails") << QStringList{"upgrade", "same.ufw"} << "G!" << 9 << "upgrade_failed"
                                                << QStringList{"library_code=33", "upgrade_code=33"};
        QTest::newRow("upgrade, corrupt") << QStringList{"upgrade", "corrupt.ufw"} << "G" << 4 << "image_rejected"
                                          << QStringList{"library_code=16", "answers=(none)"};
        QTest::newRow("boot, no device") << QStringList{"boot"} << "" << 10 << "boot_no_device"
                                         << QStringList{"sent=false", "device=null", "mcu=false"};
        QTest::newRow("check") << QStringList{"check"} << "G" << 0 << "ok"
                               << QStringList{"require=null", "lock.state=free", "drives.first.drive=G"};
        QTest::newRow("check --require upgrade, no drive")
            << QStringList{"check", "--require", "upgrade"} << "" << 5 << "no_drive"
            << QStringList{"require=upgrade", "verdict.upgrade.exit_code=5"};
        // The same drive G is ready for an upgrade but there is no device for boot. The exit code
        // follows the job that was required and not the better of the two verdicts.
        QTest::newRow("check --require boot") << QStringList{"check", "--require=boot"} << "G" << 10 << "boot_no_device"
                                              << QStringList{"verdict.upgrade.ready=true", "verdict.boot.exit_code=10"};
        // A word that is no command leaves "command" null, while the next row, with a known
        // command and a wrong drive, still names query. A script can tell the two apart though
        // both end with 2.
        QTest::newRow("unknown command") << QStringList{"bogus"} << "" << 2 << "usage" << QStringList{"command=null"};
        QTest::newRow("a wrong drive") << QStringList{"query", "--drive", "Z"} << "G" << 2 << "usage"
                                       << QStringList{"command=query"};
        QTest::newRow("--version") << QStringList{"--version"} << "" << 0 << "ok"
                                   << QStringList{"version=" ORV_PROJECT_VERSION, "command=null"};
    }

    // One JSON object, one line, on standard output; nothing else there. Its
    // keys as docs/json.md lists them for its command.
    void json()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, drives);
        QFETCH(int, code);
        QFETCH(QString, result);
        QFETCH(QStringList, fields);

        work_folder w(drives);
        QVERIFY(w.ok);
        // Appended to each row's arguments, so the table holds the commands as they are used
        // without JSON.
        const run_result r = run_cli(w, args + QStringList{"--json"});
        const QString all = transcript(r);
        QVERIFY2(r.code == code, qPrintable(all));
        QString problem;
        const QJsonObject o = json_of(r, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
        QCOMPARE(o.value("result").toString(), result);
        const QStringList problems = json_problems(o, code);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
        for (const QString &f : fields) {
            // The key is what stands before the first "=", the wanted value all that follows it,
            // so a value may hold an equals sign itself. "image.library_code=16" gives the key
            // image.library_code and the value 16.
            const QString key = f.section('=', 0, 0);
            const QString want = f.section('=', 1);
            const QString got = field(o, key);
            QVERIFY2(got == want, qPrintable(QStringLiteral("%1: %2, not %3\n%4").arg(key, got, want, all)));
        }
    }

    // The exit codes of the README are the program's, as --help prints them.
    void exit_codes_match_the_readme()
    {
        work_folder w(QString{});
        const run_result r = run_cli(w, {"--help"});
        QCOMPARE(r.code, 0);
        const QStringList help = lines_of(r.out);
        // The usage line comes first in the help, so the heading can't have index 0; not found
        // would be -1. Both fail the check below.
        const int from = help.indexOf("exit codes:");
        QVERIFY(from > 0);
        QStringList program;
        // A help row is some spaces, the number, two spaces and the cause. It is rewritten as
        // "number | cause", the form the README's rows are cut down to, so the two lists can be
        // compared directly.
        static const QRegularExpression help_row(QStringLiteral("^ +(\\d+)  (.+)$"));
        for (int i = from + 1; i < help.size(); ++i)
            if (const QRegularExpressionMatch m = help_row.match(help.at(i)); m.hasMatch())
                program << m.captured(1) + " | " + m.captured(2);

        // Split with empty lines kept, unlike lines_of, so that the rows follow the heading at
        // fixed distances and a blank line ends the table.
        const QStringList readme = QString::fromUtf8(read_file(source_file("README.md"))).split('\n');
        const int table = readme.indexOf("| Code | Cause |");
        QVERIFY2(table > 0, "README.md has no table | Code | Cause |");
        QStringList documented;
        // The + 2 steps over the heading and the line of dashes below it. A row "| 5 | text |"
        // loses two characters at each end and becomes "5 | text". Order counts too, since whole
        // lists are compared.
        for (int i = table + 2; i < readme.size() && readme.at(i).startsWith("| "); ++i)
            documented << readme.at(i).mid(2).chopped(2);
        QCOMPARE(documented, program);
        // Keeps the test from passing on two empty or cut lists, which would be equal as well, for
        // instance if the help's layout no longer matched the pattern.
        QVERIFY(program.size() >= 14);
    }

    // --help from the table: every command with its options; a command's
    // own help; the installed launcher's name where it set one.
    void help()
    {
        work_folder w(QString{});
        const run_result all = run_cli(w, {"--help"});
        QCOMPARE(all.code, 0);
        const QStringList lines = lines_of(all.out);
        QCOMPARE(lines.value(0), QStringLiteral("usage: orv_upgrade_cli COMMAND [OPTIONS]"));
        // A synopsis longer than 80 characters goes on below the operand.
        for (const char *synopsis : {"  info IMAGE [--json] [--library FILE] [--quiet]",
                                     "  query [--all] [--drive X] [--wait SECONDS] [--json] [--library FILE] [--quiet]",
                                     "  upgrade IMAGE [--force] [--drive X] [--wait SECONDS] [--verify[=SECONDS]]",
                                     "          [--each] [--count N] [--record FILE] [--progress json] [--json]",
                                     "  boot [--mcu] [--wait SECONDS] [--json] [--quiet]", "  list [--json] [--library FILE] [--quiet]",
                                     "  check [--require JOB] [--json] [--library FILE] [--quiet]"})
            QVERIFY2(lines.contains(QLatin1String(synopsis)), synopsis);
        // Limits the width of the synopsis lines alone, which are picked out by their indent and
        // an option in brackets. Other lines of the help may be longer.
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith("  ") || !line.contains(" [") || line.size() <= 80, qPrintable(line));
        // The launcher's name comes through the environment and replaces the program's own in the
        // usage line. Just the first two lines are compared: they show the new name and that the
        // wrapped options line up below the operand.
        const run_result one = run_cli(w, {"upgrade", "--help"}, env_with("ORV_LAUNCHER_NAME", "orv-upgrade-cli"));
        QCOMPARE(one.code, 0);
        QCOMPARE(lines_of(one.out).mid(0, 2),
                 QStringList({"usage: orv-upgrade-cli upgrade IMAGE [--force] [--drive X] [--wait SECONDS]",
                              "                               [--verify[=SECONDS]] [--each] [--count N]"}));
        QVERIFY(!one.out.contains("  boot "));
    }

    // Each row names a state of the lock's path by a keyword that lock_path() turns into files,
    // rights or a process. Code 0 rows have no message, since the upgrade goes through.
    void lock_path_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said"); // a part of the refusal; %1 the lock's path, %2 its folder
        QTest::newRow("a folder") << "folder" << 12 << "the lock %1 is a folder, not a file: remove it";
        QTest::newRow("no lock folder") << "no folder" << 12 << "the lock folder %2 is missing: ";
        QTest::newRow("a file a killed holder left") << "killed" << 0 << "";
        QTest::newRow("an older version's lock, held") << "older version" << 0 << "";
        QTest::newRow("a live holder") << "live" << 8 << "another upgrade is running: process ";
#ifndef _WIN32
        QTest::newRow("a link") << "link" << 12 << "the lock %1 is a symbolic link, not a file: remove it";
        QTest::newRow("a dangling link") << "dangling link" << 12 << "the lock %1 is a symbolic link, not a file";
        QTest::newRow("a FIFO") << "fifo" << 12 << "the lock %1 is not a regular file: remove it";
        QTest::newRow("a folder others may write, not sticky")
            << "open folder" << 12 << "the lock folder %2 may be written by other users without the sticky bit (mode 0777)";
        QTest::newRow("a sticky folder all may write") << "sticky folder" << 0 << "";
        QTest::newRow("a folder of another user") << "other's folder" << 12 << "the lock folder %2 belongs to user nobody";
        QTest::newRow("a file this user may not open")
            << "closed file" << 12 << "cannot open the lock %1: permission denied: it belongs to user ";
        QTest::newRow("a folder this user may not write")
            << "closed folder" << 12 << "cannot make the lock %1: permission denied: this user may not make files in "
                                        "the folder %2";
#endif
    }

    // What an upgrade finds at the lock's path: exit 8 only for a live
    // holder, 12 with the path and what to do for a lock that cannot be
    // used, and an upgrade where a gone holder's file or an older version's
    // per-user lock is all there is. Refused, nothing of the library is
    // called and what stands at the path stays as it was.
    void lock_path()
    {
        QFETCH(QString, what);
        QFETCH(int, code);
        QFETCH(QString, said);
#ifndef _WIN32
        // Giving a folder to someone else needs root, while the two closed rows need the opposite,
        // as root is not held back by permission bits. One run therefore skips some rows whichever
        // user it has.
        if (what == QLatin1String("other's folder") && !is_root())
            QSKIP("only root gives a folder to another user");
        if ((what == QLatin1String("closed file") || what == QLatin1String("closed folder")) && is_root())
            QSKIP("root opens any file (test_cli_unprivileged runs this as nobody)");
#endif
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        // The lock folder lies inside the work folder, so the two tree_of lists also cover the
        // lock and whatever stands in its place.
        const QString folder = w.path("lockdir");
        const QString path = folder + "/orv_upgrade_tool.lock";
        if (what != QLatin1String("no folder"))
            QVERIFY(QDir().mkdir(folder));
        QProcess holder;
        std::unique_ptr<QLockFile> old_lock;
        QString old_path;
        const QString target = w.path("target");
        // The folder at the lock's path is not empty, so one that the tool removed or replaced
        // would show in the comparison of the trees.
        if (what == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path + "/inside"));
        } else if (what == QLatin1String("killed") || what == QLatin1String("live")) {
            // The holder's error lines go to the test's own log, while its standard output stays
            // on the pipe for the "held" line read below.
            holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QVERIFY(start_program(holder, test_program("LOCK_HOLDER", LOCK_HOLDER_PATH), {"hold"},
                                  {QString(), env_with("ORV_LOCK_DIR", folder), 30000, 30000})
                        .isEmpty());
            QVERIFY(holder.waitForReadyRead(30000));
            // The holder says "held" once it has the lock. Starting the upgrade before that line
            // would be a race that the upgrade could win, and the row for a live holder would then
            // fail at random.
            QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
            if (what == QLatin1String("killed")) {
                // An abrupt end gives the holder no chance to tidy up. Its file stays, but nobody
                // holds the lock any more, and the upgrade must tell that from a live holder.
                holder.kill();
                QVERIFY(holder.waitForFinished(30000));
            }
        } else if (what == QLatin1String("older version")) {
            old_path = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath("orv_upgrade_tool-tester.lock");
            old_lock = std::make_unique<QLockFile>(old_path);
            // Held by the test process itself until this function returns, and thus through the
            // whole run of the program. The upgrade has to go through in spite of it and leave
            // this file in place.
            QVERIFY(old_lock->tryLock(0));
        }
#ifndef _WIN32
        const QByteArray name = QFile::encodeName(path);
        if (what == QLatin1String("link") || what == QLatin1String("dangling link")) {
            if (what == QLatin1String("link"))
                QVERIFY(write_file(target, "TARGET"));
            // The link stands at the lock's path and points to `target`. In the dangling row the
            // target is not made, so a program that opened the path for writing would create it
            // through the link.
            QVERIFY(QFile::link(target, path));
        } else if (what == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        } else if (what == QLatin1String("open folder")) {
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        } else if (what == QLatin1String("sticky folder")) {
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
        } else if (what == QLatin1String("other's folder")) {
            // 65534 is the id that Linux systems by convention give to nobody, the user the
            // expected message names.
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        } else if (what == QLatin1String("closed file")) {
            QVERIFY(write_file(path, ""));
            // Write access alone: the file can't be opened for reading, not even by its owner.
            QCOMPARE(::chmod(name.constData(), 0200), 0);
        } else if (what == QLatin1String("closed folder")) {
            // The user may list and enter the folder but not add a file to it, and there is no
            // lock file in it yet.
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
        }
#endif
        // Taken after the state is set up and before the program runs, so any difference later is
        // the program's doing.
        const QStringList before = tree_of(w.dir.path());

        const run_result r = run_cli(w, {"upgrade", "same.ufw", "--json"}, env_with("ORV_LOCK_DIR", folder));
        // Read before the holder is killed, as QProcess gives 0 once the process is gone. It is 0
        // as well in the rows without a holder, which do not use it.
        const qint64 holder_pid = holder.processId();
        // The holder ends here and not at the end of the function, so that a check that fails
        // below does not leave it running with the lock in hand.
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished();
        }
        const QString all = transcript(r);
        QVERIFY2(r.code == code, qPrintable(all));
        QString problem;
        const QJsonObject o = json_of(r, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
        const QStringList problems = json_problems(o, code);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
        if (code == 0) {
            QVERIFY2(w.g_upgraded(), qPrintable(all));
            // The lock's file stays after a successful upgrade. It is the hold on it that ends,
            // not the file, so its presence later means nothing by itself.
            QVERIFY(QFileInfo(path).isFile());
            if (old_lock)
                QVERIFY(QFileInfo::exists(old_path));
            return;
        }
        // Plain replacement in place of arg, as some of the messages hold one of the two marks and
        // others the other; arg would warn about a value without a mark and fill the wrong one.
        const QString refusal = QString(said)
                                    .replace("%1", QDir::toNativeSeparators(path))
                                    .replace("%2", QDir::toNativeSeparators(folder));
        QVERIFY2(QString::fromUtf8(r.err).contains("orv_upgrade_cli: " + refusal), qPrintable(all));
        QVERIFY2(o.value("message").toString().contains(refusal), qPrintable(all));
        QCOMPARE(QDir::toNativeSeparators(field(o, "lock.path")), QDir::toNativeSeparators(path));
        // No trace of the library's first call: the lock is taken before the image is loaded, so a
        // refused upgrade has done nothing that needs undoing.
        QVERIFY2(!r.err.contains("ORV_loadUfwData"), qPrintable(all));
        QCOMPARE(tree_of(w.dir.path()), before);
        if (what == QLatin1String("live")) {
            // The message names the process by number, program and user, so that someone can find
            // the upgrade that is running. The number must be that of the holder started above.
            QVERIFY2(o.value("message").toString().startsWith(
                         QStringLiteral("another upgrade is running: process %1 (upgrade_lock_holder) of user ")
                             .arg(holder_pid)),
                     qPrintable(all));
            QCOMPARE(field(o, "lock.holder.pid"), QString::number(holder_pid));
            QCOMPARE(field(o, "lock.holder.program"), QStringLiteral("upgrade_lock_holder"));
        }
#ifndef _WIN32
        // A refused link was not followed: the file it points to keeps its content, and in the
        // next check a target that did not exist was not created.
        if (what == QLatin1String("link"))
            QCOMPARE(read_file(target), QByteArray("TARGET"));
        if (what == QLatin1String("dangling link"))
            QVERIFY(!QFileInfo::exists(target));
#endif
    }

    // Combines a state of the library, the drives, the lock and a leftover with the verdict they
    // must lead to. The codes are those an upgrade would end with in that state: 3 library, 5
    // drive, 8 running, 12 lock.
    void check_data()
    {
        QTest::addColumn<QString>("library"); // "stand-in", "none", "no upgrade function", "garbage"
        QTest::addColumn<QString>("drives");
        QTest::addColumn<QString>("lock");    // "", "held", "folder": what stands at the lock's path
        QTest::addColumn<QString>("left");    // a leftover of an interrupted upgrade, or ""
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("code");        // of the upgrade verdict
        QTest::addColumn<QString>("text");    // a part of the upgrade verdict

        QTest::newRow("G answers") << "stand-in" << "G" << "" << "" << true << 0
                                   << "drive G: answers (chip (PID) CHIP-A, firmware (VID) FW-1)";
        // The drives are listed as J,H, but H must be the one named: the order is that of the
        // letters, not that of their making.
        QTest::newRow("H and J answer") << "stand-in" << "J,H" << "" << "" << true << 0 << "drive H: answers";
        QTest::newRow("no drive answers") << "stand-in" << "" << "" << "" << false << 5
                                          << "no drive of D: to K: answered";
        QTest::newRow("no library") << "none" << "G" << "" << "" << false << 3
                                    << lib_name + " is not there: put the vendor's";
        QTest::newRow("a function missing") << "no upgrade function" << "G" << "" << "" << false << 3
                                            << lib_name + " lacks the function ORV_upgradeDevice";
#ifdef _WIN32
        QTest::newRow("not a library") << "garbage" << "G" << "" << "" << false << 3
                                       << lib_name + " is not a Windows library";
#else
        QTest::newRow("not a library") << "garbage" << "G" << "" << "" << false << 3 << lib_name + " does not load: ";
#endif
        QTest::newRow("another upgrade runs") << "stand-in" << "G" << "held" << "" << false << 8
                                              << "another upgrade is running: process ";
        QTest::newRow("a folder at the lock's path") << "stand-in" << "G" << "folder" << "" << false << 12
                                                     << " is a folder, not a file: remove it";
        QTest::newRow("a leftover .part") << "stand-in" << "G" << "" << "firmware.bin.part" << true << 0
                                          << "drive G: answers";
        // A complete new description beside the old one counts as the device's state: the answer
        // is FW-9 although device.ini still says FW-1. check must report it without moving the
        // file into place.
        QTest::newRow("a committed upgrade") << "stand-in" << "G" << "" << "device.ini.new" << true << 0
                                             << "drive G: answers (chip (PID) CHIP-A, firmware (VID) FW-9)";
    }

    // One report; the folder, its drives and its library unchanged byte for
    // byte, whatever an interrupted upgrade left; with --require upgrade,
    // the exit code the upgrade would end with.
    void check()
    {
        QFETCH(QString, library);
        QFETCH(QString, drives);
        QFETCH(QString, lock);
        QFETCH(QString, left);
        QFETCH(bool, ready);
        QFETCH(int, code);
        QFETCH(QString, text);

        work_folder w(drives, library == QLatin1String("stand-in"));
        QVERIFY(w.ok);
        // A real library that loads but lacks one function, in contrast to the garbage file below,
        // which does not load at all. The two lead to the same code with different texts.
        if (library == QLatin1String("no upgrade function"))
            QVERIFY(QFile::copy(test_program("FW_DOUBLE_NO_UPGRADE", FW_DOUBLE_NO_UPGRADE_PATH), w.path(lib_name)));
        else if (library == QLatin1String("garbage"))
            QVERIFY(write_file(w.path(lib_name), "not a library at all\n"));
        // device.ini.new gets a complete description, as the row expects to be answered from it;
        // the .part file gets a fragment that nothing should read as firmware.
        if (!left.isEmpty())
            QVERIFY(write_file(w.path("drives/G/" + left), left == QLatin1String("device.ini.new")
                                                                ? "chip=CHIP-A\nfirmware=FW-9\n"
                                                                : "half a firmware"));
        // The lock of this suite, shared by the tests that do not set ORV_LOCK_DIR, and not one
        // inside the work folder. That is why it has to be tidied after each row.
        const QString lock_path = temp.lock_folder() + "/orv_upgrade_tool.lock";
        QProcess holder;
        // Runs at each way out of the function, a failed check included. A holder or a folder left
        // at the shared lock's path would make the later upgrades of the suite end with 8 or 12.
        const auto tidy = qScopeGuard([&] {
            if (holder.state() != QProcess::NotRunning) {
                holder.kill();
                holder.waitForFinished();
            }
            // Takes away the folder of the "folder" row. On a regular lock file this does nothing,
            // as a QDir on a file's path does not exist.
            QDir(lock_path).removeRecursively();
        });
        if (lock == QLatin1String("held")) {
            holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QVERIFY(start_program(holder, test_program("LOCK_HOLDER", LOCK_HOLDER_PATH), {"hold"}).isEmpty());
            QVERIFY(holder.waitForReadyRead(30000));
            QCOMPARE(holder.readLine().trimmed(), QByteArray("held"));
        } else if (lock == QLatin1String("folder")) {
            // An earlier test may have left the lock's file here, and a folder can't be made under
            // a name that is taken.
            QFile::remove(lock_path);
            QVERIFY(QDir().mkpath(lock_path));
        }
        const QStringList before = tree_of(w.dir.path());

        const run_result r = run_cli(w, {"check", "--json"});
        const QString all = transcript(r);
        // 0 in every row, ready or not: without --require a finished report is a success, and the
        // verdict's own code stands inside the object.
        QVERIFY2(r.code == 0, qPrintable(all));
        QString problem;
        const QJsonObject o = json_of(r, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
        const QStringList problems = json_problems(o, 0);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
        QCOMPARE(o.value("result").toString(), QStringLiteral("ok"));
        const QJsonObject upgrade = o.value("verdict").toObject().value("upgrade").toObject();
        QVERIFY2(upgrade.value("ready").toBool() == ready, qPrintable(all));
        QVERIFY2(upgrade.value("text").toString().contains(text), qPrintable(all));
        QVERIFY2(upgrade.value("exit_code").toInt() == code, qPrintable(all));
        const QJsonObject lib = o.value("library").toObject();
        // Present means that something is at the path. The garbage file and the library without
        // the upgrade function count as present, though neither is usable.
        QCOMPARE(lib.value("present").toBool(), library != QLatin1String("none"));
        if (library == QLatin1String("stand-in")) {
            // SHA-256 has 32 bytes, so 64 hex digits; the array of answers has one entry for each
            // drive from D to K.
            QCOMPARE(lib.value("sha256").toString().size(), 64);
            QCOMPARE(o.value("drives").toObject().value("answers").toArray().size(), 8);
        }
        QCOMPARE(field(o, "lock.state"), lock == QLatin1String("held")     ? QStringLiteral("held")
                                         : lock == QLatin1String("folder") ? QStringLiteral("unusable")
                                                                            : QStringLiteral("free"));
        // Leftovers are listed by their path from the working folder with the system's separators.
        // They are reported and do not make the verdict worse, as the two rows with one are ready.
        const QStringList leftovers =
            left.isEmpty() ? QStringList() : QStringList{QDir::toNativeSeparators("drives/G/" + left)};
        QCOMPARE(o.value("leftovers").toVariant().toStringList(), leftovers);
        QCOMPARE(tree_of(w.dir.path()), before);

        // The text form names the lock and the leftovers, and ends with the
        // two verdicts.
        const run_result t = run_cli(w, {"check"});
        const QStringList lines = lines_of(t.out);
        // A person reads the verdicts at the end of the report: upgrade second to last, boot last.
        // The size is checked first so that the index can't go below 0.
        QVERIFY2(lines.size() > 2 && lines.at(lines.size() - 2).startsWith(ready ? "upgrade: ready: " : "upgrade: not ready: ")
                     && lines.last().startsWith("boot: "),
                 qPrintable(transcript(t)));
        QVERIFY2(lines.contains("  file: " + QDir::toNativeSeparators(lock_path)), qPrintable(transcript(t)));
        for (const QString &l : leftovers)
            QVERIFY2(lines.contains("  " + l + " (the next upgrade of that drive tidies it up)"), qPrintable(transcript(t)));
        QCOMPARE(tree_of(w.dir.path()), before);

        // A gate: the upgrade verdict's code.
        const run_result gate = run_cli(w, {"check", "--require", "upgrade"});
        // The third run on the same folder. With --require the verdict's code becomes the exit
        // code, and for a failure the text also goes to standard error, where a script's log picks
        // it up.
        QVERIFY2(gate.code == code, qPrintable(transcript(gate)));
        if (code != 0)
            QVERIFY2(gate.err.contains("orv_upgrade_cli: upgrade: not ready: ") && gate.err.contains(text.toUtf8()),
                     qPrintable(transcript(gate)));
        // Compared after each of the three runs, so a run that tidies a leftover or touches the
        // library shows up where it happened.
        QCOMPARE(tree_of(w.dir.path()), before);
    }

    // The plugged rows wait up to 30 s for a device that comes after about one, which leaves room
    // on a slow machine. The others use short waits, since they have to run them out in full.
    void wait_for_a_drive_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("plugged"); // a device on G, 1 s after the wait began
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said"); // a part of standard output (plugged) or of the message

        QTest::newRow("query finds a drive made later") << QStringList{"query", "--wait", "30"} << true << 0
                                                         << "drive: G:";
        QTest::newRow("upgrade once it answers") << QStringList{"upgrade", "newer.ufw", "--force", "--wait=30"} << true
                                                 << 0 << done_line("FW-2", 'G');
        QTest::newRow("query, none") << QStringList{"query", "--wait=1"} << false << 5
                                     << "no drive answered within 1 s: D: to K: were asked";
        QTest::newRow("upgrade --drive H, none") << QStringList{"upgrade", "same.ufw", "--drive", "H", "--wait", "0.5"}
                                                 << false << 5 << "no drive answered within 0.5 s: H: was asked";
        QTest::newRow("boot, none") << QStringList{"boot", "--wait", "0.5"} << false << 10
                                    << "with its OUT endpoint 0x03 was found within 0.5 s";
    }

    // --wait: asks until a drive answers, then goes on as without it; when
    // none answers in time, the code of "none" as ever.
    void wait_for_a_drive()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, plugged);
        QFETCH(int, code);
        QFETCH(QString, said);
        work_folder w(QString{});
        QVERIFY(w.ok);
        live_run run;
        QElapsedTimer t;
        // Started before the program, so the times measured include its start and can just be
        // longer than the wait itself, never shorter.
        t.start();
        QVERIFY(run.start(w, args).isEmpty());
        // The device is plugged in after the program has said that it waits. Plugged in earlier it
        // could be found at the first question, and the waiting would not be tested.
        QVERIFY2(run.wait_for("orv_upgrade_cli: waiting up to ", 1, true), qPrintable(run.transcript()));
        const qint64 waiting = t.elapsed();
        if (plugged) {
            QThread::msleep(1000);
            QVERIFY(w.plug("G"));
        }
        const run_result r = run.finish();
        const QString all = transcript(r);
        QVERIFY2(r.how == run_result::ended::normally && r.code == code, qPrintable(all));
        if (plugged) {
            QVERIFY2(lines_of(r.out).contains(said), qPrintable(all));
            // The run can't have ended before the device came: at least the pause of 1000 ms lies
            // between the message and the result.
            QVERIFY2(t.elapsed() >= waiting + 1000, qPrintable(all));
        } else {
            QVERIFY2(r.err.contains(said.toUtf8()), qPrintable(all));
            // Cuts the seconds out of either spelling. "--wait 0.5" leaves " 0.5" and "--wait=1"
            // leaves "=1"; mid(1) drops the separator, and the last section keeps what stands
            // before the next space.
            const QString wait = args.join(' ').section("--wait", 1).mid(1).section(' ', 0, 0);
            QVERIFY2(t.elapsed() >= wait.toDouble() * 1000, qPrintable(wait + "\n" + all));
        }
    }

    // An empty list and one with two drives that are not neighbours, so that a row shifted by one
    // would be noticed.
    void list_data()
    {
        QTest::addColumn<QString>("drives");
        QTest::newRow("no drive") << "";
        QTest::newRow("G and J") << "G,J";
    }

    // list: every drive with its answer, and the USB devices 进入boot would
    // find (none here: no device of the vendor is attached), as a table and
    // as JSON with [] for an empty list.
    void list()
    {
        QFETCH(QString, drives);
        work_folder w(drives);
        QVERIFY(w.ok);
        const run_result t = run_cli(w, {"list"});
        QVERIFY2(t.code == 0, qPrintable(transcript(t)));
        const QStringList lines = lines_of(t.out);
        // One heading, eight drives and one line about USB devices make 10.
        QVERIFY2(lines.size() == 10, qPrintable(transcript(t)));
        // simplified folds the padding between the columns to single spaces, so the widths of the
        // table may change without breaking the test.
        QCOMPARE(lines.at(0).simplified(), QStringLiteral("drive answer chip (PID) firmware (VID)"));
        for (int i = 0; i < 8; ++i) {
            // 'D' + 0 is D, 'D' + 3 is G and 'D' + 7 is K. The row text keeps its %1 until the
            // comparison below fills in the letter.
            const char letter = char('D' + i);
            const QString row = drives.contains(QLatin1Char(letter)) ? QStringLiteral("%1: 0 CHIP-A FW-1")
                                                                     : QStringLiteral("%1: 21");
            QCOMPARE(lines.at(1 + i).simplified(), row.arg(QLatin1Char(letter)));
        }
        QVERIFY2(lines.at(9).startsWith("usb device: none that 进入boot would find"), qPrintable(transcript(t)));

        const run_result j = run_cli(w, {"list", "--json"});
        QString problem;
        const QJsonObject o = json_of(j, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + transcript(j)));
        const QStringList problems = json_problems(o, 0);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + transcript(j)));
        QCOMPARE(o.value("drives").toArray().size(), 8);
        QCOMPARE(field(o, "drives.3.library_code"), drives.isEmpty() ? QStringLiteral("21") : QStringLiteral("0"));
        QVERIFY(o.value("usb").isArray() && o.value("usb").toArray().isEmpty());
        // Looks at the raw text as well: the key with an empty array, written without a space, for
        // readers that search the line instead of parsing it.
        QVERIFY(j.out.contains("\"usb\":[]"));
    }

    void bench_data()
    {
        QTest::addColumn<QStringList>("args");
        // What the test does while the bench runs: "+SHAPE" plugs in a device
        // (make_drive), "-X" unplugs drive X, "N" waits for the N-th
        // device's line, "=MS" waits that long and finds no new line.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("devices"); // each line's drive and result, in order
        QTest::addColumn<QString>("summary");

        QTest::newRow("two devices, one after another")
            << QStringList{"upgrade", "newer.ufw", "--force", "--each", "--count", "2"} << "+G 1 -G +H 2" << 0
            << QStringList{"G upgraded", "H upgraded"} << "2 upgraded, 0 refused, 0 failed";
        // G is upgraded and H, of another chip, refused while G is still plugged in; a second
        // passes without a new line for either. Then G goes and J comes, and G plugged in again
        // counts as a new device. Three upgraded and one refused end with 6, the refusal's code.
        QTest::newRow("another chip among four, as JSON Lines, recorded")
            << QStringList{"upgrade", "newer.ufw", "--force", "--each", "--count=4", "--json", "--record", "rec.jsonl"}
            << "+G 1 +H% 2 =1000 -G +J 3 +G 4" << 6
            << QStringList{"G ok", "H chip_mismatch", "J ok", "G ok"} << "3 upgraded, 1 refused, 0 failed";
        // The device drops off its drive while it restarts: --verify waits
        // for it, and it stays the same device.
        QTest::newRow("a device that restarts, with --verify")
            << QStringList{"upgrade", "newer.ufw", "--force", "--each", "--count", "2", "--verify=20", "--json"}
            << "+G^ 1 =500 +H 2" << 0 << QStringList{"G ok", "H ok"} << "2 upgraded, 0 refused, 0 failed";
    }

    // upgrade --each: waits for each device, upgrades it once however long
    // it stays, refuses another chip's with its line and goes on; one line
    // per device, then the summary; 0 only when every device was upgraded.
    void bench()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, steps);
        QFETCH(int, code);
        QFETCH(QStringList, devices);
        QFETCH(QString, summary);
        const bool json = args.contains("--json");
        // A text that stands once in each device's line and not in the summary, so counting it
        // counts devices. In JSON the summary has "each":"summary" and is left out that way.
        const QByteArray line_mark = json ? "\"each\":\"device\"" : "; before ";
        work_folder w(QString{});
        QVERIFY(w.ok);
        live_run run;
        QVERIFY(run.start(w, args).isEmpty());
        // The first device comes after the bench has announced that it waits, so the steps run in
        // the order the table gives them.
        QVERIFY2(run.wait_for("bench: waiting for a device on D: to K:", 1, true), qPrintable(run.transcript()));
        for (const QString &step : steps.split(' ')) {
            if (step.startsWith('+')) {
                QVERIFY(w.plug(step.mid(1)));
            } else if (step.startsWith('-')) {
                QVERIFY(w.unplug(step.at(1).toLatin1()));
            } else if (step.startsWith('=')) {
                // Output is taken before and after the pause. Without the first call, a line that
                // had come earlier but was not yet read would be counted as new.
                run.take();
                const int seen = run.out.count(line_mark);
                QThread::msleep(step.mid(1).toULong());
                run.take();
                QVERIFY2(run.out.count(line_mark) == seen, qPrintable("a device upgraded twice?\n" + run.transcript()));
            } else {
                // The number is the total of lines so far, so "2" waits for the second device's
                // line whether or not the first was read before.
                QVERIFY2(run.wait_for(line_mark, step.toInt()), qPrintable(step + "\n" + run.transcript()));
            }
        }
        const run_result r = run.finish();
        const QString all = transcript(r);
        QVERIFY2(r.how == run_result::ended::normally && r.code == code, qPrintable(all));

        QStringList got;
        QString last;
        if (json) {
            QString problem;
            const QList<QJsonObject> objects = json_lines(r.out, problem);
            QVERIFY2(problem.isEmpty() && !objects.isEmpty(), qPrintable(problem + "\n" + all));
            for (const QJsonObject &o : objects) {
                // Each object is checked against its own exit code, as a refused device has 6 in
                // its object while its neighbours have 0.
                const QStringList problems = json_problems(o, o.value("exit_code").toInt());
                QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
            }
            for (const QJsonObject &o : objects.mid(0, objects.size() - 1)) {
                QCOMPARE(field(o, "each"), QStringLiteral("device"));
                got << field(o, "device_before.drive") + " " + field(o, "result");
            }
            // The summary must come last and carry the code the process ended with; it is turned
            // into the same words as the text form, so one column serves both.
            const QJsonObject &s = objects.last();
            QCOMPARE(field(s, "each"), QStringLiteral("summary"));
            QCOMPARE(s.value("exit_code").toInt(), code);
            last = QStringLiteral("%1 upgraded, %2 refused, %3 failed")
                       .arg(field(s, "upgraded"), field(s, "refused"), field(s, "failed"));
        } else {
            const QStringList lines = lines_of(r.out);
            // The whole text line is matched: the time in UTC, the drive, the duration with one
            // decimal and both firmware ids. Just "upgraded" is allowed, since no text row of the
            // table has a refused device.
            static const QRegularExpression device_line(
                QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ([D-K]): (upgraded) in \\d+\\.\\d s; before chip "
                               "CHIP-A firmware FW-1, after firmware FW-2 \\(written, not read back\\)$"));
            for (const QString &line : lines.mid(0, lines.size() - 1)) {
                const QRegularExpressionMatch m = device_line.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line + "\n" + all));
                got << m.captured(1) + " " + m.captured(2);
            }
            last = lines.value(lines.size() - 1).remove(QStringLiteral("bench: "));
        }
        QCOMPARE(got, devices);
        QCOMPARE(last, summary);
        if (code == 6)
            QVERIFY2(r.err.contains("orv_upgrade_cli: chip mismatch: the image is for chip CHIP-A, the device on H: is "
                                    "chip CHIP-B"),
                     qPrintable(all));
        // Looks at the drive of the last device in the list, as earlier ones may have been
        // unplugged and their folders deleted.
        QVERIFY(w.upgraded(devices.last().at(0).toLatin1()));

        if (!args.contains("--record"))
            return;
        QString problem;
        const QList<QJsonObject> records = json_lines(read_file(w.path("rec.jsonl")), problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // One record per device, refused ones included, and none for the summary.
        QCOMPARE(records.size(), devices.size());
        // Computed from the image file itself, so the record must identify the very bytes that
        // were used, not the payload inside them.
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(read_file(w.path("newer.ufw")), QCryptographicHash::Sha256).toHex());
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject &o = records.at(i);
            const QStringList problems = doc_problems_as(o, "The record (--record FILE)");
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QCOMPARE(field(o, "drive") + " " + field(o, "result"), devices.at(i));
            QCOMPARE(field(o, "image.sha256"), sha);
            QCOMPARE(QDir::fromNativeSeparators(field(o, "image.path")), QFileInfo(w.path("newer.ufw")).absoluteFilePath());
            QCOMPARE(field(o, "force"), QStringLiteral("true"));
            QVERIFY(QDateTime::fromString(field(o, "time"), Qt::ISODateWithMs).isValid());
        }
    }

    // The shortest time allowed separates a verify that really waits from one that gives up or
    // passes at the first answer. The device in the third row is away for 2 s, so a pass before
    // 2000 ms can't be right.
    void verify_data()
    {
        QTest::addColumn<QString>("drives");
        QTest::addColumn<QString>("verify");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said"); // the last line of standard output, or a part of the message
        QTest::addColumn<QString>("after"); // device_after.vid with --json, "null" for no answer
        QTest::addColumn<int>("min_ms");

        QTest::newRow("passes") << "G" << "--verify" << 0
                                << "upgrade: done, wrote firmware FW-2 to drive G:, read back: the device reports chip "
                                   "CHIP-A, firmware FW-2"
                                << "FW-2" << 0;
        // The device answers all the time, with the old id. That is no reason to fail at once,
        // because the answer could still change: the program keeps asking until the second is
        // over.
        QTest::newRow("the firmware id does not change")
            << "G=" << "--verify=1" << 14
            << "verify failed: firmware FW-2 was written to drive G:, but the device reports chip CHIP-A, firmware FW-1 "
               "(the image holds chip CHIP-A, firmware FW-2)"
            << "FW-1" << 1000;
        QTest::newRow("gone for 2 s, then back") << "G^" << "--verify=30" << 0
                                                 << "upgrade: done, wrote firmware FW-2 to drive G:, read back: the "
                                                    "device reports chip CHIP-A, firmware FW-2"
                                                 << "FW-2" << 2000;
        QTest::newRow("gone for longer") << "G^" << "--verify=0.5" << 14
                                         << "verify failed: firmware FW-2 was written to drive G:, but the drive did not "
                                            "answer within 0.5 s"
                                         << "null" << 500;
    }

    // --verify asks the drive again after the upgrade until it reports the
    // image's identities; other identities, or none in time, fail with 14.
    void verify()
    {
        QFETCH(QString, drives);
        QFETCH(QString, verify);
        QFETCH(int, code);
        QFETCH(QString, said);
        QFETCH(QString, after);
        QFETCH(int, min_ms);
        for (const bool json : {false, true}) {
            // A new folder for each form: after the first upgrade the device would report another
            // firmware, or still be restarting, and the second run would start from a different
            // state.
            work_folder w(drives);
            QVERIFY(w.ok);
            QStringList args{"upgrade", "newer.ufw", "--force", verify};
            if (json)
                args << "--json";
            const run_result r = run_cli(w, args);
            const QString all = transcript(r);
            QVERIFY2(r.code == code, qPrintable(all));
            QVERIFY2(r.ms >= min_ms, qPrintable(all));
            // Checked for code 14 as well. Verification comes after the writing, so a failure
            // there does not mean the old firmware is still on the drive.
            QVERIFY(w.g_upgraded());
            if (!json) {
                QVERIFY2(code == 0 ? lines_of(r.out).value(lines_of(r.out).size() - 1) == said
                                   : r.err.contains("orv_upgrade_cli: " + said.toUtf8()),
                         qPrintable(all));
                continue;
            }
            QString problem;
            const QJsonObject o = json_of(r, problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + all));
            const QStringList problems = json_problems(o, code);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n') + "\n" + all));
            QCOMPARE(field(o, "verified"), code == 0 ? QStringLiteral("true") : QStringLiteral("false"));
            // When the drive did not answer, device_after as a whole is null; otherwise its vid is
            // compared. device_before keeps the old id in both cases.
            QCOMPARE(field(o, after == "null" ? "device_after" : "device_after.vid"), after);
            QCOMPARE(field(o, "device_before.vid"), QStringLiteral("FW-1"));
        }
    }

    // Crosses --quiet with the progress form. JSON progress was asked for by name, so it survives
    // --quiet, while the diagnostic lines do not.
    void progress_and_quiet_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("json_progress"); // every percentage as a JSON line on standard error
        QTest::addColumn<bool>("diag");          // the diagnostic lines there too
        QTest::addColumn<QString>("message");    // the one line besides, or ""
        const QStringList upgrade{"upgrade", "newer.ufw", "--force"};
        QTest::newRow("--progress=json") << upgrade + QStringList{"--progress=json"} << 0 << true << true << "";
        QTest::newRow("--quiet") << upgrade + QStringList{"--quiet"} << 0 << false << false << "";
        QTest::newRow("--quiet --progress json") << upgrade + QStringList{"--quiet", "--progress", "json"} << 0 << true
                                                 << false << "";
        QTest::newRow("--quiet, a mismatch")
            << QStringList{"upgrade", "newer.ufw", "--quiet"} << 7 << false << false
            << "orv_upgrade_cli: firmware mismatch: the image holds firmware FW-2, the device on G: reports FW-1; "
               "--force upgrades all the same";
    }

    // Progress for a program that reads the pipe, and standard error with
    // no diagnostic line: the messages and the result stay.
    void progress_and_quiet()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(bool, json_progress);
        QFETCH(bool, diag);
        QFETCH(QString, message);
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        const run_result r = run_cli(w, args);
        const QString all = transcript(r);
        QVERIFY2(r.code == code, qPrintable(all));
        // The mismatch row stops before the upgrade, so the proof that --quiet leaves standard
        // output alone is the device's line there and the final line in the other rows.
        QVERIFY2(lines_of(r.out).contains(code == 0 ? done_line("FW-2", 'G') : QStringLiteral("drive: G:")),
                 qPrintable(all));
        QList<int> percents;
        QStringList rest;
        for (const QString &line : lines_of(r.err)) {
            // Splits standard error into progress objects and everything else by the first
            // character; no other line of the program's is expected to start with a brace.
            if (!line.startsWith('{')) {
                rest << line;
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QVERIFY2(doc_problems_as(o, "Progress (--progress=json)").isEmpty(), qPrintable(line));
            percents << o.value("progress").toInt();
        }
        // The numbers 0 to 100, 101 of them, each once and in order. Without JSON progress the
        // list must be empty.
        QList<int> every;
        for (int p = 0; p <= 100; ++p)
            every << p;
        QCOMPARE(percents, json_progress ? every : QList<int>());
        if (json_progress || !diag)
            QVERIFY2(!r.err.contains("upgrading:"), qPrintable(all));
        // The diagnostic line of the library's upgrade call appears exactly when diagnostics are
        // on and the upgrade was made.
        QVERIFY2(rest.contains("ORV_upgradeDevice'G'= 0") == (diag && code == 0), qPrintable(all));
        // Under --quiet nothing else may be left: no line at all for a success, the one message
        // for the mismatch.
        if (!diag)
            QCOMPARE(rest, message.isEmpty() ? QStringList() : QStringList{message});
    }

#ifndef _WIN32
    // /dev/full opens normally and fails each write as a full disk does; ">&-" starts the program
    // with standard output closed. The upgrade row shows a lost result after real work, the last
    // row that an earlier failure is not covered by 13.
    void write_errors_data()
    {
        QTest::addColumn<QString>("redirect"); // of standard output
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("query, full") << ">/dev/full" << QStringList{"query"} << 13;
        QTest::newRow("info --json, full") << ">/dev/full" << QStringList{"info", "newer.ufw", "--json"} << 13;
        QTest::newRow("check, full") << ">/dev/full" << QStringList{"check"} << 13;
        QTest::newRow("upgrade --force --json, full")
            << ">/dev/full" << QStringList{"upgrade", "newer.ufw", "--force", "--json"} << 13;
        QTest::newRow("--help, full") << ">/dev/full" << QStringList{"--help"} << 13;
        QTest::newRow("--version, closed") << ">&-" << QStringList{"--version"} << 13;
        QTest::newRow("query, closed") << ">&-" << QStringList{"query"} << 13;
        // A failure keeps its own code.
        QTest::newRow("a mismatch, full") << ">/dev/full" << QStringList{"upgrade", "newer.ufw"} << 7;
    }

    // Three moments for the interrupt, each tied to a text on standard error and not to a time.
    // "upgrading:  10%" has two spaces, as the percentage is padded to three places.
    void bench_interrupted_data()
    {
        QTest::addColumn<QString>("device"); // plugged in first, or ""
        QTest::addColumn<QByteArray>("when"); // the interrupt comes once standard error holds this
        QTest::addColumn<QString>("summary");
        QTest::newRow("before the first device") << "" << QByteArray("bench: waiting for a device") << "0 upgraded";
        QTest::newRow("between two devices") << "G" << QByteArray("G: unplug the device; waiting for the next")
                                             << "1 upgraded";
        QTest::newRow("during an upgrade") << "G~" << QByteArray("upgrading:  10%") << "1 upgraded";
    }

    // Ctrl-C ends the bench at once between devices; during an upgrade it
    // is held until the device's line is out. The summary comes last, and
    // the program ends by the interrupt, so a script around it stops too.
    void bench_interrupted()
    {
        QFETCH(QString, device);
        QFETCH(QByteArray, when);
        QFETCH(QString, summary);
        work_folder w(QString{});
        QVERIFY(w.ok);
        live_run run;
        // No --count, so the bench would wait for further devices without end; the interrupt is
        // what stops it.
        QVERIFY(run.start(w, {"upgrade", "newer.ufw", "--force", "--each"}).isEmpty());
        QVERIFY2(run.wait_for("bench: waiting for a device", 1, true), qPrintable(run.transcript()));
        if (!device.isEmpty())
            QVERIFY(w.plug(device));
        QVERIFY2(run.wait_for(when, 1, true), qPrintable(run.transcript()));
        QCOMPARE(::kill(static_cast<pid_t>(run.proc.processId()), SIGINT), 0);
        QVERIFY(run.proc.waitForFinished(60000));
        // Also takes the last output into run.out and run.err. The checks below read these, so
        // this line has to come after the wait and before them.
        const QString all = run.transcript();
        // On Unix Qt reports a process that a signal ended as CrashExit, with the signal's number
        // as exit code. An ordinary exit with 130 would not pass, and a shell around the program
        // would not stop for it.
        QVERIFY2(run.proc.exitStatus() == QProcess::CrashExit && run.proc.exitCode() == SIGINT, qPrintable(all));
        const QStringList lines = lines_of(run.out);
        QVERIFY2(!lines.isEmpty() && lines.last() == "bench: " + summary + ", 0 refused, 0 failed", qPrintable(all));
        if (device.isEmpty())
            return;
        // One device line and the summary. In the slow row the interrupt came at 10 %, and the
        // device is still reported as upgraded and holds the new firmware.
        QVERIFY2(lines.size() == 2 && lines.first().contains(" G: upgraded in "), qPrintable(all));
        QVERIFY(w.g_upgraded());
        if (device.contains('~'))
            QVERIFY2(run.err.contains("interrupt held: the upgrade is running and is never stopped half-way"),
                     qPrintable(all));
    }

    // --record from several programs at once, one of them killed with
    // SIGKILL while it upgrades: every line is whole and parses.
    void record_lines_stay_whole()
    {
        // Outside the three work folders, as all three programs append to this one file.
        const QString record = QDir(temp.path()).filePath("bench.jsonl");
        QFile::remove(record);
        const QStringList eight{"D", "E", "F", "G", "H", "I", "J", "K"};
        std::vector<std::unique_ptr<work_folder>> folders;
        std::vector<std::unique_ptr<QProcess>> runs;
        for (const char *mark : {"", "", "~"}) {
            // Joins the letters with the mark before each comma and adds it once more for the
            // last: an empty mark gives "D,E,...,K", the other "D~,E~,...,K~". The third program
            // is thus the slow one.
            folders.push_back(std::make_unique<work_folder>(eight.join(QString(mark) + ",") + mark));
            const work_folder &w = *folders.back();
            // A lock folder for each program. With the shared lock two of the three would end with
            // 8, and there would be no writing at the same time.
            QVERIFY(w.ok && QDir().mkdir(w.path("lock")));
            runs.push_back(std::make_unique<QProcess>());
            QVERIFY(start_program(*runs.back(), cli(),
                                  {"upgrade", "newer.ufw", "--force", "--each", "--count", "8", "--record", record},
                                  {w.dir.path(), env_with("ORV_LOCK_DIR", w.path("lock")), 60000, 60000})
                        .isEmpty());
        }
        // The slow one, once it has written a line.
        QElapsedTimer t;
        t.start();
        // The image's path in a record line tells whose it is. Once the slow program's folder
        // shows up, it has written at least one line and is busy with a later drive, as eight slow
        // upgrades take many seconds.
        while (!read_file(record).contains(folders[2]->dir.path().toUtf8()) && t.elapsed() < 60000)
            QThread::msleep(10);
        runs[2]->kill();
        for (const auto &run : runs)
            QVERIFY(run->waitForFinished(60000));
        QCOMPARE(runs[0]->exitCode(), 0);
        QCOMPARE(runs[1]->exitCode(), 0);

        const QByteArray text = read_file(record);
        // A line cut short at the very end of the file would have no newline; one cut in the
        // middle would run into the next and fail to parse below.
        QVERIFY(text.endsWith('\n'));
        QString problem;
        const QList<QJsonObject> lines = json_lines(text, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        int of[3] = {};
        for (const QJsonObject &o : lines) {
            QVERIFY2(doc_problems_as(o, "The record (--record FILE)").isEmpty(), qPrintable(field(o, "drive")));
            // The comparison gives 0 or 1, so each line adds to the count of the program whose
            // folder its image path starts with.
            for (int i = 0; i < 3; ++i)
                of[i] += field(o, "image.path").startsWith(QDir::toNativeSeparators(folders[i]->dir.path()));
        }
        QCOMPARE(of[0], 8);
        QCOMPARE(of[1], 8);
        // At least the line that was waited for, and fewer than eight, which proves that the kill
        // came while the program still had work to do.
        QVERIFY(of[2] >= 1 && of[2] < 8);
    }

    // A result that does not arrive is said: "write error", and a status of
    // its own where the command succeeded. The upgrade itself was done.
    void write_errors()
    {
        QFETCH(QString, redirect);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        // The redirection is put into the script's text because the shell has to carry it out; the
        // arguments still go through "$@" and keep their borders.
        const run_result r = run_bash(w, QStringLiteral("\"$0\" \"$@\" ") + redirect, args);
        const QString all = transcript(r);
        QVERIFY2(r.code == code, qPrintable(all));
        QVERIFY2(r.err.contains("orv_upgrade_cli: write error: "), qPrintable(all));
        if (args.contains("--force"))
            QVERIFY2(w.g_upgraded(), qPrintable(all));
    }

    void upgrade_held_through_data()
    {
        // How the upgrade's output goes: into files ("files"), stderr into a
        // reader that stops ("stderr"), stdout and stderr into one reader
        // that stops, as `2>&1 | head` does ("both"), stdout into a reader
        // that stops ("stdout").
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("at");     // the percentage at which the reader stops, or the signal comes
        QTest::addColumn<QString>("sig"); // sent then, or ""
        QTest::addColumn<int>("status"); // as the shell sees it
        // A shell shows a death by signal as 128 plus its number: SIGINT 2 gives 130, SIGTERM 15
        // gives 143, SIGHUP 1 gives 129 and SIGQUIT 3 gives 131.
        QTest::newRow("SIGINT") << "files" << 10 << "INT" << 130;
        QTest::newRow("SIGTERM") << "files" << 10 << "TERM" << 143;
        QTest::newRow("SIGHUP") << "files" << 10 << "HUP" << 129;
        QTest::newRow("SIGQUIT") << "files" << 10 << "QUIT" << 131;
        // Standard error carries progress and diagnostics, not the result, so losing it leaves the
        // status at 0. Where standard output is lost, as in the last two rows, the status is 13.
        QTest::newRow("stderr closed at 10 %") << "stderr" << 10 << "" << 0;
        QTest::newRow("stderr closed at 90 %") << "stderr" << 90 << "" << 0;
        QTest::newRow("stderr closed at 10 %, then SIGHUP") << "stderr" << 10 << "HUP" << 129;
        QTest::newRow("2>&1 | head at 10 %") << "both" << 10 << "" << 13;
        QTest::newRow("stdout closed at 90 %") << "stdout" << 90 << "" << 13;
    }

    // An upgrade is never cut short: neither by an interrupt, which is said
    // at once, held until the library's call returns and then ends the
    // program as it would have (the result printed first), nor by a reader
    // that stops reading (ssh gone, `| head`). The drive holds wholly the new
    // image, and no .part is left.
    void upgrade_held_through()
    {
        QFETCH(QString, mode);
        QFETCH(int, at);
        QFETCH(QString, sig);
        QFETCH(int, status);
        work_folder w(QStringLiteral("G~"));
        QVERIFY(w.ok);
        // Job control: a background job that ignores no signal, as one
        // started from a terminal.
        const QString script = QStringLiteral(R"(
set -m
mode=$1 pat="upgrading: *$2%" sig=$3
set -- "$0" upgrade newer.ufw --force
case $mode in
files) "$@" >out.txt 2>err.txt & ;;
stderr) "$@" >out.txt 2> >(tee err.txt | sed "/$pat/q" >/dev/null; touch gone) & ;;
both) "$@" > >(tee out.txt | sed "/$pat/q" >/dev/null; touch gone) 2>&1 & ;;
stdout) "$@" 2>err.txt > >(until grep -qs "$pat" err.txt; do sleep 0.02; done; touch gone) & ;;
esac
pid=$!
until grep -qs "$pat" err.txt out.txt; do kill -0 $pid 2>/dev/null || break; sleep 0.02; done
if [ "$mode" != files ]; then until [ -e gone ]; do sleep 0.02; done; fi
[ -z "$sig" ] || kill -"$sig" $pid
wait $pid
echo $? >status.txt
)");
        // In the pipe modes sed quits at the wanted percentage, and the file `gone` shows that the
        // reader is away; the signal, if any, is sent after that. The first loop also ends when
        // the program has died, so a broken run does not hang. The program's status goes to a
        // file, because the script's own must stay 0 to show that the script itself worked.
        const run_result r = run_bash(w, script, {mode, QString::number(at), sig});
        const QByteArray out = read_file(w.path("out.txt"));
        const QByteArray err = read_file(w.path("err.txt"));
        const QString all = transcript(r) + "\n--- out.txt:\n" + QString::fromUtf8(out) + "--- err.txt:\n"
                            + QString::fromUtf8(err);
        QVERIFY2(r.code == 0, qPrintable(all));
        QVERIFY2(read_file(w.path("status.txt")).trimmed() == QByteArray::number(status), qPrintable(all));
        QVERIFY2(w.g_upgraded(), qPrintable(all));
        // g_upgraded looks at the payload, which each image shares; the description proves that
        // the new firmware id was stored as well.
        QVERIFY(read_file(w.path("drives/G/device.ini")).contains("firmware=FW-2"));
        // In these two modes standard output goes to a file, so the result must have arrived
        // there, even when a signal ended the program afterwards.
        if (mode == QLatin1String("files") || mode == QLatin1String("stderr"))
            QVERIFY2(out.contains((done_line("FW-2", 'G') + "\n").toUtf8()), qPrintable(all));
        if (mode == QLatin1String("stdout"))
            QVERIFY2(err.contains("orv_upgrade_cli: write error: "), qPrintable(all));
        if (mode != QLatin1String("files"))
            return;
        // The notice must come at once and not after the fact: it has to stand before the last
        // progress line.
        const int notice = err.indexOf("interrupt held: the upgrade is running and is never stopped half-way");
        QVERIFY2(notice >= 0 && notice < err.indexOf("upgrading: 100%"), qPrintable(all));
        // Off a terminal: a line at every tenth, in order.
        QStringList tenths;
        // "upgrading:" has 10 characters, so mid(10) leaves the padded percentage. The exact list
        // shows that off a terminal no more than eleven lines are written and that an interrupt
        // leaves out none.
        for (const QString &line : QString::fromUtf8(err).split('\n'))
            if (line.startsWith("upgrading:"))
                tenths += line.mid(10).trimmed();
        QCOMPARE(tenths, QStringList({"0%", "10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}));
    }

    // Ctrl-C in a shell loop over several upgrades, as a terminal sends it
    // to the whole foreground group: the upgrade under way ends whole, and
    // the loop stops there.
    void shell_loop_stops_at_ctrl_c()
    {
        work_folder w(QStringLiteral("G~"));
        QVERIFY(w.ok);
        QProcess shell;
        shell.setWorkingDirectory(w.dir.path());
        // setsid gives the shell a process group of its own, so the signal below reaches the shell
        // and the upgrade but not the test. The shell writes its process id, which is also the
        // group's, before it starts the loop.
        shell.start(QStringLiteral("setsid"),
                    {"bash", "-c",
                     "echo $$ >pgid.txt; for i in 1 2 3; do \"$0\" upgrade newer.ufw --force >>out.txt 2>>err.txt; "
                     "echo \"status $?\" >>loop.txt; done",
                     cli()});
        QVERIFY(shell.waitForStarted(30000));
        QElapsedTimer t;
        t.start();
        while (!read_file(w.path("err.txt")).contains("upgrading:  10%") && t.elapsed() < 30000)
            QThread::msleep(20);
        const pid_t group = static_cast<pid_t>(read_file(w.path("pgid.txt")).trimmed().toLongLong());
        // If the file was empty the number would be 0, and kill with 0 would signal the test's own
        // group; with 1 it would signal every process the user may reach. The check must stay
        // before the kill.
        QVERIFY(group > 1);
        QCOMPARE(::kill(-group, SIGINT), 0);
        QVERIFY(shell.waitForFinished(60000));
        const QString all = QString::fromUtf8(read_file(w.path("out.txt")) + read_file(w.path("err.txt")));
        // Bash ends by the interrupt itself when the program it waited for died of it. If the
        // program had held the signal and then exited normally, the loop would have gone on to the
        // next upgrade.
        QVERIFY2(shell.exitStatus() == QProcess::CrashExit && shell.exitCode() == SIGINT, qPrintable(all));
        // The loop writes to this file after each upgrade, so its absence shows that the shell
        // stopped right after the first. One "upgrade: done" shows that this first one was
        // finished.
        QVERIFY2(!QFileInfo::exists(w.path("loop.txt")), qPrintable(all + read_file(w.path("loop.txt"))));
        QCOMPARE(read_file(w.path("out.txt")).count("upgrade: done"), 1);
        QVERIFY(w.g_upgraded());
    }

    // On a terminal the progress line is redrawn, and ended before any
    // other line is written.
    void progress_line_ends()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
            QSKIP("script (util-linux) is not installed");
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        // `script` runs the command on a pseudo-terminal, with -e passing on its exit status. As
        // it takes the command as one text, printf %q quotes each word so that paths with odd
        // characters survive.
        const run_result r =
            run_bash(w, QStringLiteral("script -qec \"$(printf '%q ' \"$0\" upgrade newer.ufw --force)\" /dev/null"));
        const QString all = transcript(r);
        QVERIFY2(r.code == 0, qPrintable(all));
        // The terminal turns LF into CR LF, and run_bash leaves that as it is. The redraw starts
        // with a CR, and the finished line gets its own end before the diagnostic line follows.
        QVERIFY2(r.out.contains("\rupgrading: 100%\r\nORV_upgradeDevice'G'= 0\r\n"), qPrintable(all));
        // After a percent sign just a line end, a CR or a space may come; anything else would be a
        // message written onto the progress line.
        QVERIFY2(!QRegularExpression("%[^\r\n ]").match(QString::fromUtf8(r.out)).hasMatch(), qPrintable(all));
        QVERIFY(w.g_upgraded());
    }

    // File names are bytes: one that is not UTF-8 is found, and a control
    // character in one is written escaped, so that each result keeps its
    // line. JSON carries U+FFFD for a byte that is not UTF-8.
    void file_name_bytes_data()
    {
        // `shown` is what the text form prints, with escapes for bytes that can't stand on a line;
        // `json` is the value after parsing, where a newline needs no such escape.
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown"); // on the image: line
        QTest::addColumn<QString>("json");  // image.path with --json
        QTest::newRow("not UTF-8") << QByteArray("n\xffme.ufw") << "n\\xffme.ufw" << QStringLiteral("n\uFFFDme.ufw");
        QTest::newRow("a newline") << QByteArray("new\nline.ufw") << "new\\x0aline.ufw" << "new\nline.ufw";
        QTest::newRow("UTF-8") << QByteArray("固件.ufw") << QStringLiteral("固件.ufw") << QStringLiteral("固件.ufw");
    }

    void file_name_bytes()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QFETCH(QString, json);
        work_folder w(QStringLiteral("G"));
        QVERIFY(w.ok);
        // The C function takes the name as bytes. Qt's file functions take a QString, which can't
        // carry the byte 0xff of the first row through to the file system.
        QCOMPARE(std::rename(QFile::encodeName(w.path("newer.ufw")).constData(),
                             (QFile::encodeName(w.dir.path()) + "/" + name).constData()),
                 0);
        // Percent encoding makes the name plain ASCII, so it passes unchanged through QProcess
        // arguments, which are QStrings as well.
        const QString escaped = QString::fromLatin1(name.toPercentEncoding());
        // The shell turns the encoding back into bytes: sed makes "n%FFme.ufw" into "n\xFFme.ufw",
        // and printf %b writes the byte. Command substitution drops newlines at the end alone, so
        // the one inside the second name stays.
        const QString by_name = QStringLiteral("\"$0\" \"$1\" \"$(printf '%b' \"$(echo \"$2\" | sed 's/%/\\\\x/g')\")\"");
        const run_result r = run_bash(w, by_name, {"info", escaped});
        const QString all = transcript(r);
        QVERIFY2(r.code == 0, qPrintable(all));
        QCOMPARE(lines_of(r.out).value(0), "image: " + shown);
        // Image, checksum, chip and firmware: a newline printed as it is would have made five
        // lines out of four.
        QCOMPARE(lines_of(r.out).size(), 4);
        const run_result j = run_bash(w, by_name + " --json", {"info", escaped});
        QString problem;
        const QJsonObject o = json_of(j, problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem + "\n" + transcript(j)));
        QCOMPARE(field(o, "image.path"), json);
        QCOMPARE(field(o, "image.vid"), QStringLiteral("FW-2"));
    }

    void closed_descriptors_at_start_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<int>("status");
        // With standard output going to a file the result arrives and the status is 0; with all
        // three closed there is nowhere for it to go, and the status is 13.
        QTest::newRow("stdin and stderr closed") << "<&- 2>&- >out.txt" << 0;
        QTest::newRow("all three closed") << "<&- >&- 2>&-" << 13;
    }

    // Descriptors 0 to 2 closed at start-up are the null device while the
    // program runs: no file it or the library opens takes their place, so
    // no line lands in a file (the firmware being written, the lock); the
    // upgrade is whole, and a closed standard output is a lost result.
    void closed_descriptors_at_start()
    {
        if (!QFileInfo::exists(QStringLiteral("/proc/self/fd")))
            QSKIP("needs /proc");
        QFETCH(QString, redirect);
        QFETCH(int, status);
        // Slow, so that the program is still writing when the script looks at its descriptors.
        work_folder w(QStringLiteral("G~"));
        QVERIFY(w.ok);
        // The script waits for the .part file, the sign that the library has the firmware open,
        // and then reads where descriptors 0 to 2 lead. If the program ends early the loop ends
        // too, and the check of the three lines fails. As "%1" is filled in by arg, the script can
        // hold no other mark of that kind.
        const run_result r = run_bash(w, QStringLiteral(R"(
"$0" upgrade newer.ufw --force %1 &
pid=$!
until [ -e drives/G/firmware.bin.part ] || ! kill -0 $pid 2>/dev/null; do sleep 0.02; done
readlink /proc/$pid/fd/0 /proc/$pid/fd/1 /proc/$pid/fd/2 >fds.txt
wait $pid
echo $? >status.txt
)")
                                             .arg(redirect));
        const QString all = transcript(r) + QString::fromUtf8(read_file(w.path("out.txt")));
        QVERIFY2(read_file(w.path("status.txt")).trimmed() == QByteArray::number(status), qPrintable(all));
        QVERIFY2(w.g_upgraded(), qPrintable(all));
        const QStringList fds = lines_of(read_file(w.path("fds.txt")));
        // Descriptors 0 and 2 are closed in both rows and must lead to /dev/null. Descriptor 1 is
        // checked just where it was closed, since in the other row it leads to out.txt.
        QVERIFY2(fds.size() == 3 && fds.at(0) == "/dev/null" && fds.at(2) == "/dev/null"
                     && (status == 0 || fds.at(1) == "/dev/null"),
                 qPrintable(fds.join('\n') + "\n" + all));
        // The lock file is one that the program opens itself. A size of 0 shows that no progress
        // line or message ended up in it.
        QCOMPARE(QFileInfo(temp.lock_folder() + "/orv_upgrade_tool.lock").size(), qint64(0));
        if (status == 0)
            QVERIFY2(read_file(w.path("out.txt")).endsWith((done_line("FW-2", 'G') + "\n").toUtf8()),
                     qPrintable(all));
    }
#endif
};

// The suite starts programs and reads files but shows no window, so QCoreApplication is enough and
// no display is needed. The class is declared in a .cpp file, so its moc output has to be included
// after it, as the next line does.
ORV_QTEST_MAIN(test_cli, QCoreApplication)
#include "test_cli.moc"
