// orv_firmware_dll against the scripted firmware library double.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "bounded_call.h"
#include "diag.h"
#include "image_file.h"
#include "orv_firmware_dll.h"
#include "fw_double_script.h"
#include "qtest_report.h"
#include "stdout_capture.h"
#include "test_files.h"

// Drives orv_firmware_dll through loads, device queries and upgrades while a double plays the
// firmware library. A test writes the library's answers into the script behind fw, calls load_ufw,
// find_dev or upgrade_dev, and then compares the object's public fields, the lines captured from
// stdout and what the double recorded. The script is shared by the whole class, so init resets it
// before every test and row. Order matters within a test: answers are set before the call they are
// for, and a capture starts after any setup whose lines should not be compared.
Q_DECLARE_METATYPE(std::vector<uint32_t>)

namespace {

// The line the constructor prints, compared whole, so a change to the library path or to the
// spacing fails the constructor test.
const QString lib_line = QStringLiteral("orv_lib_path = ./orv_firmware_upgrade_x64.dll");

// Pads an identity with NULs to the full buffer size. A start given as a plain literal ends at its
// first NUL; one with a NUL inside must come as a QByteArray with an explicit length.
QByteArray id32(const QByteArray &start)
{
    return start + QByteArray(fw_double_id_size - start.size(), '\0');
}

// A sparse file of `size` bytes, all zero but its last byte.
bool write_sparse(const QString &path, qint64 size, char last)
{
    // The resize sets the length without writing data, and the single byte then goes to offset
    // size - 1, so even the 4 GiB rows write one byte. The size must be at least 1, or the seek
    // would go to a negative offset.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(size))
        return false;
    return f.seek(size - 1) && f.write(&last, 1) == 1;
}

// The bytes a diag_bytes text stands for, by its own rules: printable ASCII
// as it is, \\ and \' for backslash and quote, \xNN for any other byte,
// all in single quotes. None when the text breaks them.
std::optional<QByteArray> read_back(const QString &shown)
{
    // The length is checked first because a lone quote both starts and ends with a quote and would
    // otherwise pass as a quoted text.
    if (shown.size() < 2 || !shown.startsWith(QLatin1Char('\'')) || !shown.endsWith(QLatin1Char('\'')))
        return std::nullopt;
    const QString body = shown.mid(1, shown.size() - 2);
    QByteArray out;
    for (int i = 0; i < body.size(); ++i) {
        const ushort c = body[i].unicode();
        // A bare quote, a control character or anything from 0x7f up should have been escaped, so
        // finding one here means the text breaks the rules.
        if (c == '\'' || c < 0x20 || c >= 0x7f)
            return std::nullopt;
        if (c != '\\') {
            out += char(c);
            continue;
        }
        // Steps onto the character after the backslash. A backslash that ends the body escapes
        // nothing and is refused.
        if (++i >= body.size())
            return std::nullopt;
        const ushort e = body[i].unicode();
        if (e == '\\' || e == '\'') {
            // Two characters must follow the x. For the body \x4 the size is 3 and i is 1, so 3 <
            // 3 fails and the text is refused.
            out += char(e);
        } else if (e == 'x' && i + 2 < body.size()) {
            bool ok = false;
            const int value = body.mid(i + 1, 2).toInt(&ok, 16);
            // toInt would take upper-case digits as well. Refusing them holds diag_bytes to one
            // spelling, \xff and not \xFF.
            if (!ok || body.mid(i + 1, 2) != body.mid(i + 1, 2).toLower())
                return std::nullopt;
            out += char(value);
            // Skips the two digits; the loop's own increment then moves past the second one. For
            // \x7f at the start, i goes from 1 to 3 here and to 4 in the loop.
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The process's open descriptors (on Windows the C runtime's, each of which
// holds a handle: a loaded file is one).
int open_descriptors()
{
#ifdef _WIN32
    // C runtime descriptors are small integers, so probing the numbers in turn and counting those
    // with a handle stands in for a listing.
    int count = 0;
    for (int fd = 0; fd < 2048; ++fd) {
        if (_get_osfhandle(fd) != -1)
            ++count;
    }
    return count;
#else
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
#endif
}

// Matches by prefix because the end of a refusal line, after the path, differs with the kind of
// failure.
bool has_line_starting(const QStringList &lines, const QString &start)
{
    for (const QString &l : lines) {
        if (l.startsWith(start))
            return true;
    }
    return false;
}

} // namespace

// QtTest runs the private slots as tests, so the helpers under plain private are not run by
// themselves. QObject has to stay the first base, as moc requires.
class test_wrapper : public QObject, private fw_double_user
{
    Q_OBJECT

private:
    // A successful load, so a later load must clear what it left.
    void load_good(orv_firmware_dll &dll)
    {
        // This load reaches the double too and raises its counters. Tests that call the helper
        // either expect one call more or set the counter back to 0.
        dll.load_ufw(make_file(QStringLiteral("good.ufw"), "GOOD"));
        QCOMPARE(dll.file_name.isEmpty(), false);
    }

    // Holds for a new object and for a load refused before the library saw it. It does not fit a
    // load that fails at the identity step, which keeps the checksum. A failing QCOMPARE in here
    // returns from the helper alone, and the calling test carries on.
    void expect_nothing_loaded(const orv_firmware_dll &dll)
    {
        QCOMPARE(dll.file_name, QString());
        QCOMPARE(dll.ufw_pid, QString());
        QCOMPARE(dll.ufw_vid, QString());
        QVERIFY(!dll.ufw_crc32.has_value());
    }

private slots:
    // When this slot fails, Qt runs none of the tests, so they can use the double without checking
    // that it was attached.
    void initTestCase()
    {
        const QString error = attach_double();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init()
    {
        // The defaults that the expected lines below rely on: 43981 is 0xabcd, printed as pu32Crc,
        // and 0x0bee is printed as pu16Crc without its leading zero.
        reset_double("PID1", "VID1", 43981, 0x0bee);
    }

    void constructor_writes_path_and_starts_empty()
    {
        // The capture has to exist before the object, since the line is printed during
        // construction.
        stdout_capture cap;
        orv_firmware_dll dll;
        QCOMPARE(cap.lines(), QStringList{lib_line});
        expect_nothing_loaded(dll);
        QCOMPARE(dll.dev_drv, QString());
        QCOMPARE(dll.dev_pid, QString());
        QCOMPARE(dll.dev_vid, QString());
    }

    void load_steps_data()
    {
        QTest::addColumn<int>("load_rc");
        QTest::addColumn<int>("crc_rc");
        QTest::addColumn<int>("pidvid_rc");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("crc"); // null: absent
        QTest::addColumn<QStringList>("lines");

        // The templates leave the return code open as %1; the length 5 is that of the content
        // "12345" written by load_steps.
        const QString l1 = QStringLiteral("ORV_loadUfwData= %1 ufw_len= 5");
        const QString l2 = QStringLiteral("ORV_getUfwCrc= %1 pu16Crc=0xbee pu32Crc=0xabcd");
        const QString l3 = QStringLiteral("ORV_getUfwPidVid= %1 pid= 'PID1' vid= 'VID1'");
        QTest::newRow("all steps pass")
            << 0 << 0 << 0 << true << QStringLiteral("0xabcd")
            << QStringList{l1.arg(0), l2.arg(0), l3.arg(0),
                           QStringLiteral("ufw file pid= PID1 vid= VID1 crc32= 0xabcd")};
        // The list holds a single line: after a failing load step the checksum and identity steps
        // are not called and print nothing.
        QTest::newRow("load step fails") << 3 << 0 << 0 << false << QString() << QStringList{l1.arg(3)};
        QTest::newRow("check step fails")
            << 0 << -2 << 0 << false << QString() << QStringList{l1.arg(0), l2.arg(-2)};
        // The checksum is stored as soon as its own step passes, so a later failure clears the
        // file name and identities but leaves 0xabcd in place.
        QTest::newRow("identity step fails keeps the checksum")
            << 0 << 0 << 7 << false << QStringLiteral("0xabcd") << QStringList{l1.arg(0), l2.arg(0), l3.arg(7)};
    }

    void load_steps()
    {
        QFETCH(int, load_rc);
        QFETCH(int, crc_rc);
        QFETCH(int, pidvid_rc);
        QFETCH(bool, loaded);
        QFETCH(QString, crc);
        QFETCH(QStringList, lines);

        orv_firmware_dll dll;
        load_good(dll);
        // The failing codes are set after load_good, which needs all three steps to pass.
        fw->load_result = load_rc;
        fw->crc_result = crc_rc;
        fw->pidvid_result = pidvid_rc;
        const QString path = make_file(QStringLiteral("five.ufw"), "12345");

        // Starts after load_good, so the lines of that first load stay out of the exact
        // comparison.
        stdout_capture cap;
        dll.load_ufw(path);
        QCOMPARE(cap.lines(), lines);

        // On failure the name must be empty, which also shows that good.ufw from the earlier load
        // is gone.
        QCOMPARE(dll.file_name, loaded ? path : QString());
        QCOMPARE(dll.ufw_pid, loaded ? QStringLiteral("PID1") : QString());
        QCOMPARE(dll.ufw_vid, loaded ? QStringLiteral("VID1") : QString());
        // The column tells absent from present by a null QString, which matches the optional: no
        // value at all, not an empty text.
        QCOMPARE(dll.ufw_crc32.has_value(), !crc.isNull());
        if (!crc.isNull())
            QCOMPARE(*dll.ufw_crc32, crc);
        // The library got the bytes unchanged, and was asked no further than
        // the first failing step.
        QCOMPARE(fw->load_len, uint64_t(5));
        QCOMPARE(fw->load_first_byte, int('1'));
        QCOMPARE(fw->load_last_byte, int('5'));
        // load_good accounts for one call, so 2 means the step was reached and 1 that it was not.
        // When the checksum step returns -2, crc_calls is 2 and pidvid_calls stays 1.
        QCOMPARE(fw->crc_calls, load_rc == 0 ? 2 : 1);
        QCOMPARE(fw->pidvid_calls, load_rc == 0 && crc_rc == 0 ? 2 : 1);
        QVERIFY(!fw->crc_null_arg);
    }

    void checksum_text_data()
    {
        // Unsigned, because 0xffffffff in the last row does not fit an int.
        QTest::addColumn<uint>("crc32");
        QTest::addColumn<int>("crc16");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        // A checksum of zero is still a checksum: the optional must hold "0x0" and not be left
        // empty.
        QTest::newRow("zero") << 0u << 0 << "0x0" << "ORV_getUfwCrc= 0 pu16Crc=0x0 pu32Crc=0x0";
        QTest::newRow("no leading zeros") << 0x0001f00du << 0x00ab << "0x1f00d"
                                          << "ORV_getUfwCrc= 0 pu16Crc=0xab pu32Crc=0x1f00d";
        QTest::newRow("all ones") << 0xffffffffu << 0xffff << "0xffffffff"
                                  << "ORV_getUfwCrc= 0 pu16Crc=0xffff pu32Crc=0xffffffff";
    }

    void checksum_text()
    {
        QFETCH(uint, crc32);
        QFETCH(int, crc16);
        QFETCH(QString, text);
        QFETCH(QString, line);
        fw->crc32 = crc32;
        fw->crc16 = static_cast<uint16_t>(crc16);
        orv_firmware_dll dll;
        stdout_capture cap;
        dll.load_ufw(make_file(QStringLiteral("c.ufw"), "C"));
        QVERIFY(dll.ufw_crc32.has_value());
        QCOMPARE(*dll.ufw_crc32, text);
        // Looks for the one line instead of comparing the whole list, because the load prints
        // other lines that this test is not about.
        QVERIFY2(cap.lines().contains(line), qPrintable(cap.lines().join(QLatin1Char('\n'))));
        QVERIFY(cap.lines().contains(QStringLiteral("ufw file pid= PID1 vid= VID1 crc32= ") + text));
    }

    // The same 32-byte buffer as image identity and as device identity.
    void identity_text_data()
    {
        // One buffer is read in two ways. The text stops at a NUL or at the first byte of 127 or
        // more, and becomes "None" if nothing comes before it. The shown form stops at a NUL alone
        // and escapes what is not printable.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown"); // raw bytes in the diagnostic lines

        // All 32 bytes are in use and no NUL follows, so both readings must stop at the buffer
        // size.
        QTest::newRow("32 bytes, no NUL") << QByteArray("0123456789ABCDEFGHIJKLMNOPQRSTUV")
                                          << "0123456789ABCDEFGHIJKLMNOPQRSTUV"
                                          << "'0123456789ABCDEFGHIJKLMNOPQRSTUV'";
        // The literal is split because C and D are hex digits and would otherwise be taken into
        // the \xff escape. The text ends at 0xff, while the diagnostic line still shows the bytes
        // after it.
        QTest::newRow("0xff ends") << id32("AB\xff" "CD") << "AB" << "'AB\\xffCD'";
        QTest::newRow("127 ends") << id32("AB\x7f" "CD") << "AB" << "'AB\\x7fCD'";
        QTest::newRow("126 is kept") << id32("AB~CD") << "AB~CD" << "'AB~CD'";
        // The length 5 is given so that the NUL and the CD after it get into the buffer; both
        // readings must then leave CD out.
        QTest::newRow("NUL ends") << id32(QByteArray("AB\0CD", 5)) << "AB" << "'AB'";
        QTest::newRow("all zero") << id32("") << "None" << "''";
        // Nothing readable comes before 0x80, so the text is "None", but the line still shows what
        // the library really returned.
        QTest::newRow("high first byte") << id32("\x80XYZ") << "None" << "'\\x80XYZ'";
        // Quote and backslash are escaped, so the line reads back as the bytes.
        QTest::newRow("backslash") << id32("A\\B") << "A\\B" << "'A\\\\B'";
        QTest::newRow("quote") << id32("it's") << "it's" << "'it\\'s'";
        QTest::newRow("text like an escape") << id32("\\x41") << "\\x41" << "'\\\\x41'";
    }

    void identity_text()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(raw.size(), fw_double_id_size);
        // The tested bytes go into the image's pid and the device's vid, with single letters in
        // the other two places, so a mix-up of pid and vid would show.
        put_id(fw->ufw_pid, raw);
        put_id(fw->ufw_vid, "V");
        fw->drives['D'].result = 0;
        put_id(fw->drives['D'].pid, "P");
        put_id(fw->drives['D'].vid, raw);

        orv_firmware_dll dll;
        stdout_capture cap;
        dll.load_ufw(make_file(QStringLiteral("id.ufw"), "ID"));
        QCOMPARE(dll.find_dev('D'), 0);
        QCOMPARE(dll.ufw_pid, text);
        QCOMPARE(dll.dev_vid, text);
        const QStringList lines = cap.lines();
        QVERIFY2(lines.contains(QStringLiteral("ORV_getUfwPidVid= 0 pid= %1 vid= 'V'").arg(shown)),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY2(lines.contains(QStringLiteral("ORV_queryDevice'D'= 0 ,pid= 'P' ,vid= %1").arg(shown)),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(fw->sizes_all_32);
        QVERIFY(fw->buffers_zeroed);
        QVERIFY(!fw->null_buffer);
    }

    // Every rendering of diag_bytes reads back as exactly the bytes it was
    // made of: no two byte strings share a line.
    void diag_bytes_reads_back()
    {
        QList<QByteArray> cases;
        // An int counter is needed, since a char cannot reach 256 and the loop would not end.
        for (int b = 0; b < 256; ++b)
            cases << QByteArray(1, char(b));
        // The length is given because the string holds a NUL. Its ten bytes are the ones that
        // could be confused: the escape characters, hex digits, bytes that need escaping, and
        // plain ones. All triples of them make 1,000 cases.
        const QByteArray tricky("\\'x41\x7f\xff\0 a", 10);
        for (char a : tricky)
            for (char b : tricky)
                for (char c : tricky)
                    cases << (QByteArray(1, a) + b + c);
        // The first of these is the four-character text of an escape, which is one longer than the
        // triples can form; the last is the empty input.
        cases << "\\x41" << "\\\\" << "'\\'" << "\\'" << QByteArray();
        for (const QByteArray &bytes : cases) {
            // The size goes along with the pointer, so a NUL is rendered like other bytes and does
            // not end the text.
            const QString shown = diag_bytes(bytes.constData(), bytes.size());
            const std::optional<QByteArray> back = read_back(shown);
            QVERIFY2(back.has_value(), qPrintable(shown));
            QVERIFY2(*back == bytes, qPrintable(shown + QStringLiteral(" reads back as ") + QString::fromLatin1(back->toHex())
                                               + QStringLiteral(", made of ") + QString::fromLatin1(bytes.toHex())));
        }
    }

    void bytes2ascii_stops_at_size()
    {
        // The array has no terminating NUL, so a read that ignored the size would run past its
        // end.
        const char buf[4] = {'A', 'B', 'C', 'D'};
        QCOMPARE(bytes2ascii(buf, 2), QStringLiteral("AB"));
        QCOMPARE(bytes2ascii(buf, 0), QString());
    }

    void unreadable_file_data()
    {
        // The rows carry a name and not a path, because the test itself has to create each object
        // in the temporary folder.
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("permission denied") << "denied";
#ifndef _WIN32
        QTest::newRow("FIFO") << "fifo";
#endif
    }

    void unreadable_file()
    {
        QFETCH(QString, kind);
        QString path;
        if (kind == QLatin1String("missing")) {
            path = tmp.filePath(QStringLiteral("no such file.ufw"));
        } else if (kind == QLatin1String("folder")) {
            path = tmp.filePath(QStringLiteral("folder.ufw"));
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("denied")) {
#ifdef _WIN32
            QSKIP("no file modes to take the read permission away");
#else
            if (::geteuid() == 0)
                QSKIP("root reads files whatever their mode (the nobody run covers this row)");
            path = make_file(QStringLiteral("denied.ufw"), "DENIED");
            QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
#endif
        } else {
#ifndef _WIN32
            path = tmp.filePath(QStringLiteral("pipe.ufw"));
            // mkfifo fails if the name exists, so anything left there is removed first.
            QFile::remove(path);
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
        }

        orv_firmware_dll dll;
        load_good(dll);
        // Clears the count left by load_good, so that 0 at the end means the refused path did not
        // reach the library.
        fw->load_calls = 0;
        stdout_capture cap;
        // A FIFO with no writer blocks whoever opens it for reading; the load
        // must refuse it without such an open.
        const bool in_time = ends_within(std::chrono::seconds(1), path, [&] { dll.load_ufw(path); });
        QVERIFY2(in_time, "reading the file blocked for more than a second");
        expect_nothing_loaded(dll);
        QCOMPARE(fw->load_calls, 0);
        const QStringList lines = cap.lines();
        QVERIFY2(has_line_starting(lines, QStringLiteral("read ufw file failed: ") + path), qPrintable(lines.join('\n')));
        QVERIFY(!has_line_starting(lines, QStringLiteral("ORV_loadUfwData=")));
    }

    // Every load closes what it opened, the file it read as the folder it
    // refused: loads in a row leave the process's open descriptors where
    // they were. (One left open per load would end loads after about a
    // thousand, at the common limit of 1,024, with a misleading refusal.)
    void loads_keep_no_descriptors()
    {
        const QString good = make_file(QStringLiteral("good.ufw"), "GOOD");
        const QString folder = tmp.filePath(QStringLiteral("a folder.ufw"));
        QVERIFY(QDir().mkpath(folder));
        orv_firmware_dll dll;
        // Made before the first count and alive past the second, so descriptors it may hold weigh
        // the same in both.
        stdout_capture cap;
        // Whatever a first load opens for good comes before the count.
        dll.load_ufw(good);
        dll.load_ufw(folder);
        const int before = open_descriptors();
        // Set back after the two warm-up loads. Of the 400 loads that follow, the 200 of the
        // folder must not reach the library, so the count ends at 200.
        fw->load_calls = 0;
        for (int i = 0; i < 200; ++i) {
            dll.load_ufw(good);
            dll.load_ufw(folder);
        }
        QCOMPARE(fw->load_calls, 200);
        QCOMPARE(open_descriptors(), before);
    }

    // The open itself cannot wait, whatever the path names when it is
    // opened: no check by name comes first here. Bounded: should the open
    // wait, a writer (Linux) or a client (Windows) ends the wait, and the
    // test says so.
    void open_never_waits_data()
    {
        QTest::addColumn<QString>("kind");
        // For the missing file the column holds a marker, which the test replaces with the message
        // a plain QFile gives for the same path.
        QTest::addColumn<QString>("refusal"); // empty: opens
        QTest::newRow("regular file") << "file" << QString();
        QTest::newRow("folder") << "folder" << "is a folder";
        // The system's words, as a QFile's open gives them.
        QTest::newRow("missing") << "missing" << "system's words";
#ifdef _WIN32
        QTest::newRow("named pipe") << "pipe" << "is not a regular file";
#else
        QTest::newRow("FIFO without a writer") << "pipe" << "is not a regular file";
        QTest::newRow("device") << "device" << "is not a regular file";
#endif
    }

    void open_never_waits()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        QString path;
#ifdef _WIN32
        // Stays invalid for the kinds that need no pipe, so that the closing step further down
        // skips them.
        HANDLE server = INVALID_HANDLE_VALUE;
#endif
        if (kind == QLatin1String("file")) {
            path = make_file(QStringLiteral("plain.ufw"), "PLAIN");
        } else if (kind == QLatin1String("folder")) {
            path = tmp.filePath(QStringLiteral("dir.ufw"));
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("missing")) {
            path = tmp.filePath(QStringLiteral("absent.ufw"));
        } else if (kind == QLatin1String("device")) {
            // Opening this device does not block and succeeds, so the refusal has to come from a
            // check of what was opened.
            path = QStringLiteral("/dev/null");
        } else {
#ifdef _WIN32
            // The process id keeps the pipe names of two test runs on one machine apart.
            path = QStringLiteral("\\\\.\\pipe\\orv-test-%1").arg(QCoreApplication::applicationPid());
            server = CreateNamedPipeW(reinterpret_cast<const wchar_t *>(path.utf16()), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
            QVERIFY(server != INVALID_HANDLE_VALUE);
#else
            path = tmp.filePath(QStringLiteral("fifo.ufw"));
            QFile::remove(path);
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
        }

        QFile file(path);
        // The open runs on its own thread so that this one can stop waiting after five seconds.
        // path and file are shared by reference and must not be touched here until get has
        // returned.
        auto opened = std::async(std::launch::async, [&] { return open_regular_file(path, file); });
        const bool in_time = opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!in_time) {
#ifdef _WIN32
            HANDLE client = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
            if (client != INVALID_HANDLE_VALUE)
                CloseHandle(client);
#else
            // With O_NONBLOCK, opening a FIFO for writing fails at once if no reader is there, so
            // the rescue cannot itself hang.
            const int w = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                ::close(w);
#endif
        }
        // The task is joined and the pipe closed before the first check, because a failing check
        // returns from the test at once.
        const QString result = opened.get();
#ifdef _WIN32
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
#endif
        QVERIFY2(in_time, "the open waited");
        if (refusal == QLatin1String("system's words")) {
            // The wording of a system error depends on the platform and, on Windows, on its
            // language, so the expected text is taken at run time.
            QFile plain(path);
            QVERIFY(!plain.open(QIODevice::ReadOnly));
            refusal = plain.errorString();
#ifndef _WIN32
            QCOMPARE(refusal, QStringLiteral("No such file or directory"));
#endif
        }
        QCOMPARE(result, refusal);
        // The two outcomes must agree: the file is open exactly when the refusal is empty.
        QCOMPARE(file.isOpen(), refusal.isEmpty());
        if (refusal.isEmpty()) {
            QCOMPARE(file.size(), qint64(5));
            QCOMPARE(file.readAll(), QByteArray("PLAIN"));
        }
    }

#ifndef _WIN32
    // The image is swapped for a FIFO and back, over and over, while loads
    // run: each one ends with the image or a refusal, none waits, however
    // the swaps fall between the check by name and the open.
    void image_swapped_for_fifo_while_loads_run()
    {
        const QString path = make_file(QStringLiteral("swapped.ufw"), "SWAPPED IMAGE");
        const QString other = tmp.filePath(QStringLiteral("swapped.fifo"));
        QFile::remove(other);
        // The encoded names are made before the thread starts and outlive it, so both threads can
        // read them without a lock.
        const QByteArray p = QFile::encodeName(path);
        const QByteArray o = QFile::encodeName(other);
        QVERIFY(::mkfifo(o.constData(), 0600) == 0);

        // One step in one rename where the file system can exchange two
        // names; else the FIFO renamed over the path and a new file put back.
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            // Once the exchange has failed, the thread stays with the slower way and does not try
            // it again.
            bool exchange = true;
            while (!stop) {
                // Exchanging the names is atomic: the path exists at all times and is the image
                // and the FIFO in turn, so a load cannot be refused for a missing file.
                if (exchange && ::renameat2(AT_FDCWD, p.constData(), AT_FDCWD, o.constData(), RENAME_EXCHANGE) == 0) {
                    ++swaps;
                    continue;
                }
                exchange = false;
                // The path is the file: the FIFO goes over it, then the
                // file is made anew beside and put back over the FIFO.
                if (::rename(o.constData(), p.constData()) == 0)
                    ++swaps;
                ::mkfifo(o.constData(), 0600);
                // The new file is written in full under another name and then renamed, so a load
                // cannot see a half-written image.
                const QString fresh = path + QStringLiteral(".new");
                write_file(fresh, "SWAPPED IMAGE");
                ::rename(QFile::encodeName(fresh).constData(), p.constData());
                ++swaps;
            }
        });

        orv_firmware_dll dll;
        stdout_capture cap;
        constexpr int loads = 2000;
        // Raised after a load has returned, so done + 1 is the number of the load in progress:
        // with 37 finished, the one that hangs is load 38.
        std::atomic<int> done{0};
        auto run = std::async(std::launch::async, [&] {
            for (int i = 0; i < loads; ++i, ++done)
                dll.load_ufw(path);
        });
        const bool in_time = run.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
        const int stuck_at = done + 1;
        // The swapper is stopped and joined first, so neither name changes while the code below
        // opens them.
        stop = true;
        swapper.join();
        if (!in_time) {
            // A load waits in an open of the FIFO: a writer ends its wait.
            for (const QByteArray &name : {p, o}) {
                // Both names are tried because either may be the FIFO by now. The regular file is
                // opened without truncation, so this leaves its content alone.
                const int w = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
                if (w >= 0)
                    ::close(w);
            }
        }
        // The loads must be over before the lines are read, or the counts below would come up
        // short.
        run.wait();
        const QStringList lines = cap.lines();
        // Ends the capture once its lines are taken, so that the summary and any failure message
        // are not swallowed by it.
        cap.restore();
        QVERIFY2(in_time, qPrintable(QStringLiteral("load %1 of %2 waited").arg(stuck_at).arg(loads)));
        // A load ends in one of these two lines, so the two counts must add up to 2,000. A load
        // that printed neither, or both, breaks the sum.
        const int loaded = lines.filter(QStringLiteral("ufw file pid=")).size();
        const int refused = lines.filter(QStringLiteral("read ufw file failed: ") + path).size();
        qInfo("%d loads: %d loaded the image, %d refused; %d swaps", loads, loaded, refused, swaps.load());
        QCOMPARE(loaded + refused, loads);
        // Both were seen, so the swaps did fall among the loads.
        QVERIFY(loaded > 0);
        QVERIFY(refused > 0);
    }
#endif

    // The library reads the bytes it was given after the file has been cut
    // to nothing (a user rewriting the image, a stick pulled out): the bytes
    // are the tool's own, so nothing is taken away under the library.
    void file_truncated_while_library_reads()
    {
        QByteArray content(1 << 20, '\0');
        // Neighbouring bytes differ and all 256 values come up equally often: 4,096 times each in
        // 1 MiB, for a sum of 133,693,440. Bytes lost to the truncation and read as zeros would
        // lower it.
        for (int i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + 3);
        quint64 sum = 0;
        // char may be signed, so without the cast bytes from 0x80 up would be subtracted from the
        // sum.
        for (char c : content)
            sum += static_cast<unsigned char>(c);
        const QString path = make_file(QStringLiteral("shrinking.ufw"), content);
        const QByteArray native = QFile::encodeName(QDir::toNativeSeparators(path));
        // Strictly smaller, because memcpy copies no terminator and one byte must remain after the
        // name for it.
        QVERIFY(native.size() < int(sizeof fw->truncate_on_load));
        std::memcpy(fw->truncate_on_load, native.constData(), static_cast<size_t>(native.size()));

        orv_firmware_dll dll;
        dll.load_ufw(path);
        QCOMPARE(QFileInfo(path).size(), qint64(0)); // the double did cut it
        QCOMPARE(fw->load_len, uint64_t(content.size()));
        QCOMPARE(fw->load_sum, sum);
        QCOMPARE(dll.file_name, path);
    }

    // A library that keeps the pointer of the load and reads it again in the
    // upgrade finds the image's bytes still there, whatever became of the
    // file meanwhile.
    void library_may_keep_the_image()
    {
        const QByteArray content = QByteArray("KEPT IMAGE ").repeated(1000);
        quint64 sum = 0;
        for (char c : content)
            sum += static_cast<unsigned char>(c);
        const QString path = make_file(QStringLiteral("kept.ufw"), content);
        fw->upgrade_reads_image = true;
        orv_firmware_dll dll;
        dll.load_ufw(path);
        QCOMPARE(dll.file_name, path);
        // The file is gone before the upgrade starts, so the 11,000 bytes summed there can come
        // only from memory that has been kept since the load.
        QVERIFY(QFile::remove(path));
        dll.upgrade_dev('G', [](int) {});
        QCOMPARE(fw->upgrade_image_len, uint64_t(content.size()));
        QCOMPARE(fw->upgrade_image_sum, sum);
    }

    // The tool does not refuse an empty file itself: the library is called once, with length 0,
    // and its return code settles the outcome.
    void empty_file_goes_to_library()
    {
        orv_firmware_dll dll;
        stdout_capture cap;
        const QString path = make_file(QStringLiteral("empty.ufw"), QByteArray());
        dll.load_ufw(path);
        QCOMPARE(fw->load_calls, 1);
        QCOMPARE(fw->load_len, uint64_t(0));
        QCOMPARE(cap.lines().value(0), QStringLiteral("ORV_loadUfwData= 0 ufw_len= 0"));
        QCOMPARE(dll.file_name, path); // the library decides; this one accepts
    }

    void path_with_chinese_and_spaces()
    {
        const QString dir = tmp.filePath(QStringLiteral("固件 目录"));
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QStringLiteral("/升级 文件 v1.ufw");
        QVERIFY(write_file(path, "XYZ"));
        orv_firmware_dll dll;
        dll.load_ufw(path);
        QCOMPARE(dll.file_name, path);
        // The length and both end bytes show that the named file was really opened and read, not
        // just that its name was kept.
        QCOMPARE(fw->load_len, uint64_t(3));
        QCOMPARE(fw->load_first_byte, int('X'));
        QCOMPARE(fw->load_last_byte, int('Z'));
    }

    void large_file_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("handed_over");
        // Widened before the shift, so that the products below are computed in 64 bits; 2 GiB
        // already exceeds a 32-bit int.
        const qint64 gib = qint64(1) << 30;
        // 2,147,483,648 is one more than a signed 32-bit length can hold.
        QTest::newRow("2 GiB") << 2 * gib << true;
        QTest::newRow("3 GiB + 5") << 3 * gib + 5 << true;
        // 4,294,967,295 is the largest length that fits 32 unsigned bits and the last one handed
        // over. One byte more is refused.
        QTest::newRow("4 GiB - 1") << 4 * gib - 1 << true;
        QTest::newRow("4 GiB") << 4 * gib << false;
        QTest::newRow("4 GiB + 1") << 4 * gib + 1 << false;
    }

    void large_file()
    {
        QFETCH(qint64, size);
        QFETCH(bool, handed_over);
        const QString path = tmp.filePath(QStringLiteral("large.ufw"));
        QVERIFY(write_sparse(path, size, '\x5a'));

        orv_firmware_dll dll;
        load_good(dll);
        fw->load_calls = 0;
        stdout_capture cap;
        dll.load_ufw(path);
        // Removed before the checks, since a failing one returns early and would leave the huge
        // file behind.
        QFile::remove(path);
        const QStringList lines = cap.lines();

        if (handed_over) {
            QCOMPARE(fw->load_calls, 1);
            QCOMPARE(fw->load_len, uint64_t(size));
            // The file is zero except for its final 0x5a, so the two end bytes show that the data
            // reaches the library up to its very end.
            QCOMPARE(fw->load_first_byte, 0);
            QCOMPARE(fw->load_last_byte, 0x5a);
            QCOMPARE(lines.value(0), QStringLiteral("ORV_loadUfwData= 0 ufw_len= %1").arg(size));
            QCOMPARE(dll.file_name, path);
        } else {
            QCOMPARE(fw->load_calls, 0);
            expect_nothing_loaded(dll);
            QCOMPARE(lines.size(), 1);
            // The refusal has to name the file's size, so that the user can see what was wrong
            // with it.
            QVERIFY2(lines[0].contains(QString::number(size)), qPrintable(lines[0]));
        }
    }

    void find_dev_data()
    {
        QTest::addColumn<int>("rc");
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<QByteArray>("vid");
        QTest::addColumn<QString>("line");
        QTest::newRow("found") << 0 << QByteArray("CHIP") << QByteArray("FW2")
                               << "ORV_queryDevice'E'= 0 ,pid= 'CHIP' ,vid= 'FW2'";
        // A device without identities is still found: the fields read "None" while the line shows
        // empty quotes.
        QTest::newRow("found, empty identities") << 0 << QByteArray() << QByteArray()
                                                 << "ORV_queryDevice'E'= 0 ,pid= '' ,vid= ''";
        QTest::newRow("not found") << 1 << QByteArray() << QByteArray() << "ORV_queryDevice'E'= 1 ,pid= '' ,vid= ''";
        // The line reports what the buffers hold even on an error, but the object's fields must
        // stay empty.
        QTest::newRow("error, buffers written anyway")
            << -5 << QByteArray("CHIP") << QByteArray("FW2") << "ORV_queryDevice'E'= -5 ,pid= 'CHIP' ,vid= 'FW2'";
    }

    void find_dev()
    {
        QFETCH(int, rc);
        QFETCH(QByteArray, pid);
        QFETCH(QByteArray, vid);
        QFETCH(QString, line);

        orv_firmware_dll dll;
        // An earlier query found something on D: a later one must clear it.
        fw->drives['D'].result = 0;
        put_id(fw->drives['D'].pid, "OLD");
        put_id(fw->drives['D'].vid, "OLD");
        QCOMPARE(dll.find_dev('D'), 0);

        fw->drives['E'].result = rc;
        put_id(fw->drives['E'].pid, pid);
        put_id(fw->drives['E'].vid, vid);
        stdout_capture cap;
        const int result = dll.find_dev('E');
        QCOMPARE(cap.lines(), QStringList{line});
        // Index 0 is the earlier query of D, so the second entry is the one made for E.
        QCOMPARE(fw->queried[1], 'E');
        if (rc == 0) {
            QCOMPARE(result, 0);
            QCOMPARE(dll.dev_drv, QStringLiteral("E"));
            QCOMPARE(dll.dev_pid, pid.isEmpty() ? QStringLiteral("None") : QString::fromLatin1(pid));
            QCOMPARE(dll.dev_vid, vid.isEmpty() ? QStringLiteral("None") : QString::fromLatin1(vid));
        } else {
            // A failed query need only return something other than 0; the exact code is checked in
            // the printed line.
            QVERIFY(result != 0);
            QCOMPARE(dll.dev_drv, QString());
            QCOMPARE(dll.dev_pid, QString());
            QCOMPARE(dll.dev_vid, QString());
        }
        QVERIFY(fw->sizes_all_32);
        QVERIFY(fw->buffers_zeroed);
    }

    void upgrade_progress_data()
    {
        // The enum travels as an int because it is not declared as a metatype here; the test casts
        // it back.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("rc");
        QTest::addColumn<std::vector<uint32_t>>("sequence");
        const std::vector<uint32_t> seq{0, 10, 55, 100};
        QTest::newRow("same thread") << int(fw_double_thread::same) << 0 << seq;
        // An error code does not cut the progress short: the callback still gets all four values
        // before the 9 is returned.
        QTest::newRow("same thread, error") << int(fw_double_thread::same) << 9 << seq;
        QTest::newRow("other thread") << int(fw_double_thread::other) << 0 << seq;
        QTest::newRow("other thread, error") << int(fw_double_thread::other) << -3 << seq;
        QTest::newRow("other thread, then the calling one") << int(fw_double_thread::mixed) << 0 << seq;
        // With nothing reported, the callback is not called and the upgrade must still return its
        // result.
        QTest::newRow("no progress") << int(fw_double_thread::same) << 0 << std::vector<uint32_t>{};
    }

    void upgrade_progress()
    {
        QFETCH(int, mode);
        QFETCH(int, rc);
        QFETCH(std::vector<uint32_t>, sequence);
        fw->callback_thread = static_cast<fw_double_thread>(mode);
        fw->upgrade_result = rc;
        fw->progress_count = static_cast<int>(sequence.size());
        // Copies without a bounds check, so a sequence added to the rows must fit the script's
        // progress array.
        std::copy(sequence.begin(), sequence.end(), fw->progress);

        orv_firmware_dll dll;
        std::vector<int> seen;
        bool off_thread = false;
        QThread *const caller = QThread::currentThread();
        stdout_capture cap;
        const int result = dll.upgrade_dev('F', [&](int value) {
            // Stays true once one value arrives on another thread. The values must reach the
            // caller's own thread, in order, even when the library reports from a different one,
            // so the callback needs no lock.
            off_thread = off_thread || QThread::currentThread() != caller;
            seen.push_back(value);
        });
        QCOMPARE(result, rc);
        QCOMPARE(fw->progress_sent, int(sequence.size()));
        QCOMPARE(seen, std::vector<int>(sequence.begin(), sequence.end()));
        QVERIFY(!off_thread);
        // The result is the only line printed; progress values go to the callback and not to
        // stdout.
        QCOMPARE(cap.lines(), QStringList{QStringLiteral("ORV_upgradeDevice'F'= %1").arg(rc)});
        QCOMPARE(fw->upgrade_calls, 1);
        QCOMPARE(fw->upgrade_drv, 'F');
        // Callers of upgrade_dev pass neither of these two flags, so this pins the values it hands
        // to the library.
        QCOMPARE(fw->upgrade_erase_all, false);
        QCOMPARE(fw->upgrade_reset, true);
        QVERIFY(!fw->upgrade_null_callback);
    }

    // Each upgrade reports to its own operation only.
    void upgrades_do_not_share_progress()
    {
        fw->progress_count = 1;
        fw->progress[0] = 100;
        orv_firmware_dll dll;
        int first = 0;
        int second = 0;
        // Both upgrades use one object. If the first callback were still attached during the
        // second upgrade, first would end at 2.
        dll.upgrade_dev('D', [&](int) { ++first; });
        dll.upgrade_dev('D', [&](int) { ++second; });
        QCOMPARE(first, 1);
        QCOMPARE(second, 1);
    }
};

ORV_QTEST_MAIN(test_wrapper, QCoreApplication)
#include "test_wrapper.moc"
