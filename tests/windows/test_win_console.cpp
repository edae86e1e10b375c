// The Windows build in consoles of the kinds a user meets: none (the window,
// a GUI-subsystem program, started from Explorer or a shortcut, or by
// another program with pipes or a file), one shared with a terminal, and
// for the console programs one of their own. Needs a display, where
// consoles have windows and message boxes appear (run through
// tools/win64/console-test.sh display).

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <optional>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "qtest_report.h"
#include "run_program.h"

namespace {

const QString lib_name = QStringLiteral("orv_firmware_upgrade_x64.dll");
const QString box_title = QStringLiteral("升级工具V1.2");

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// How the tool is started in the start-up failure's cases.
enum class start_how { double_click, to_file, terminal, pipes };

// How a child is started.
enum class start_kind {
    own_console,          // a new console of its own, with a window
    own_console_err_file, // the same, with standard output and error to a file
    shared_console,       // the console of this process, as from a terminal
    terminal,             // the same, handing over no standard handles, as a shell does
    detached,             // no console, as Explorer has none
};

class child
{
public:
    child() = default;
    ~child()
    {
        if (pi_.hProcess != nullptr) {
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi_.hProcess, 99);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    // Starts `program` with `args` in `dir`; false with the system's error
    // in `error` when it cannot.
    bool start(start_kind kind, const QString &program, const QStringList &args, const QString &dir,
               const QString &out_file, QString &error)
    {
        QString cmd = QLatin1Char('"') + QDir::toNativeSeparators(program) + QLatin1Char('"');
        for (const QString &a : args)
            cmd += QStringLiteral(" \"") + QDir::toNativeSeparators(a) + QLatin1Char('"');
        std::vector<wchar_t> line(wide(cmd), wide(cmd) + cmd.size() + 1);

        STARTUPINFOW si = {};
        si.cb = sizeof si;
        DWORD flags = 0;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE handles[2] = {nullptr, nullptr};
        switch (kind) {
        case start_kind::own_console:
            flags = CREATE_NEW_CONSOLE;
            break;
        case start_kind::own_console_err_file:
            flags = CREATE_NEW_CONSOLE;
            handles[0] = CreateFileW(wide(QDir::toNativeSeparators(out_file)), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = si.hStdError = handles[0];
            break;
        case start_kind::terminal:
            break;
        case start_kind::detached:
            flags = DETACHED_PROCESS;
            break;
        case start_kind::shared_console:
            handles[0] = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
            handles[1] = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = si.hStdError = handles[0];
            si.hStdInput = handles[1];
            break;
        }
        // Under Wine CreateProcess now and then fails with
        // ERROR_INTERNAL_ERROR while other programs start; a real refusal
        // fails every try.
        BOOL ok = FALSE;
        DWORD code = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0)
                Sleep(200);
            ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                wide(QDir::toNativeSeparators(dir)), &si, &pi_);
            code = GetLastError();
            if (ok || code != ERROR_INTERNAL_ERROR)
                break;
        }
        for (HANDLE h : handles)
            if (h != nullptr && h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        if (!ok) {
            error = QStringLiteral("CreateProcess failed with %1 for %2").arg(code).arg(cmd);
            pi_ = {};
        }
        return ok != 0;
    }

    DWORD pid() const { return pi_.dwProcessId; }

    // The exit status after at most `ms`, or nothing if it still runs.
    std::optional<DWORD> wait(DWORD ms) const
    {
        if (WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION pi_ = {};
};

struct box_search
{
    DWORD pid; // 0: any process's
    HWND found;
};

BOOL CALLBACK match_box(HWND w, LPARAM param)
{
    auto *s = reinterpret_cast<box_search *>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    // Visible and titled: made and shown, not only being made.
    if ((s->pid == 0 || owner == s->pid) && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(w)
        && GetWindowTextLengthW(w) > 0) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// A message box (dialog class) of process `pid` (0: of any) on the screen, or null.
HWND find_box(DWORD pid)
{
    box_search s = {pid, nullptr};
    EnumWindows(match_box, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

QString window_text(HWND w)
{
    wchar_t buf[512] = {};
    GetWindowTextW(w, buf, 512);
    return QString::fromWCharArray(buf);
}

// The message text of a message box (its static control).
QString box_text(HWND box)
{
    wchar_t buf[2048] = {};
    GetDlgItemTextW(box, 0xffff, buf, 2048);
    return QString::fromWCharArray(buf);
}

// Waits up to `ms` for a box of `c`; stops early when the child ends.
HWND wait_for_box(const child &c, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (HWND box = find_box(c.pid()))
            return box;
        if (c.wait(100))
            return find_box(c.pid());
    }
    return nullptr;
}

QMap<QString, QString> read_result(const QString &path)
{
    QMap<QString, QString> values;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QByteArray &line : f.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)).trimmed());
        }
    return values;
}

QString describe(const QMap<QString, QString> &values)
{
    QStringList parts;
    for (auto it = values.begin(); it != values.end(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return parts.join(QStringLiteral(", "));
}

// Everything the console of this process shows, as one text.
QString console_screen()
{
    const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return {};
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    QString text;
    if (GetConsoleScreenBufferInfo(out, &info)) {
        const DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y);
        std::vector<wchar_t> buf(cells + 1);
        DWORD read = 0;
        if (ReadConsoleOutputCharacterW(out, buf.data(), cells, COORD{0, 0}, &read))
            text = QString::fromWCharArray(buf.data(), int(read));
    }
    CloseHandle(out);
    return text.simplified();
}

// Whether process `pid` has a console, as a program without one of its own
// finds out (console_probe has-console).
bool has_console(DWORD pid, const QString &dir, QString &error)
{
    child probe;
    const QString file = QDir(dir).filePath(QStringLiteral("has-console.txt"));
    if (!probe.start(start_kind::detached, QStringLiteral(ORV_PROBE_PATH),
                     {QStringLiteral("has-console"), file, QString::number(pid)}, dir, QString(), error)
        || !probe.wait(30000)) {
        error += QStringLiteral(" (console_probe has-console)");
        return false;
    }
    return read_result(file).value(QStringLiteral("attach")) == QLatin1String("1");
}

// A console of this process's own with a window, for the shared-console
// start, as a terminal would have; given up again at the end, with the
// standard handles as they were.
class own_console_for_test
{
public:
    own_console_for_test()
    {
        for (int i = 0; i < 3; ++i)
            saved_[i] = GetStdHandle(std_ids[i]);
        if (GetConsoleWindow() == nullptr) {
            // A console without a window (or none): swap it for one with.
            FreeConsole();
            allocated_ = AllocConsole() != 0;
        }
    }
    ~own_console_for_test()
    {
        if (allocated_)
            FreeConsole();
        for (int i = 0; i < 3; ++i)
            SetStdHandle(std_ids[i], saved_[i]);
    }
    own_console_for_test(const own_console_for_test &) = delete;
    own_console_for_test &operator=(const own_console_for_test &) = delete;
    bool usable() const { return GetConsoleWindow() != nullptr; }

private:
    static constexpr DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved_[3] = {};
    bool allocated_ = false;
};

// A temporary folder that the console host of a child that just ended may
// still hold as its current folder for a moment: removal is retried.
class temp_folder : public QTemporaryDir
{
public:
    temp_folder() = default;
    explicit temp_folder(const QString &name_template) : QTemporaryDir(name_template) {}
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
    ~temp_folder()
    {
        for (int i = 0; i < 50 && !remove(); ++i)
            QThread::msleep(100);
    }
};

} // namespace

class test_win_console : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Without a display a new console has no window and no box appears;
        // then the checks below would show nothing.
        child probe;
        temp_folder dir;
        QString error;
        QVERIFY2(probe.start(start_kind::own_console, QStringLiteral(ORV_PROBE_PATH),
                             {QStringLiteral("input"), dir.filePath(QStringLiteral("r.txt"))}, dir.path(), QString(),
                             error),
                 qUtf8Printable(error));
        QVERIFY(probe.wait(30000));
        const auto r = read_result(dir.filePath(QStringLiteral("r.txt")));
        if (r.value(QStringLiteral("before")) == QLatin1String("ffffffff"))
            QSKIP("a new console has no input buffer here (no display?)");
    }

    // The window's start-up failure: its lines where it was started from,
    // and a message box only where nobody would read them.
    void startup_failure_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("box");
        QTest::newRow("double-click (a parent without a console)") << int(start_how::double_click) << true;
        QTest::newRow("a parent without a console, output to a file") << int(start_how::to_file) << false;
        QTest::newRow("from a terminal (its console)") << int(start_how::terminal) << false;
        QTest::newRow("pipes (another program)") << int(start_how::pipes) << false;
    }

    void startup_failure()
    {
        QFETCH(int, how);
        QFETCH(bool, box);
        temp_folder tmp;
        QVERIFY(tmp.isValid());
        // A folder name of Chinese characters, as users have: the box and
        // the lines name it as it is.
        const QString dir = tmp.filePath(QStringLiteral("升级工具"));
        QVERIFY(QDir().mkpath(dir));
        const QString native_dir = QDir::toNativeSeparators(QDir(dir).absolutePath());
        const QString folder_text = QStringLiteral(" folder %1").arg(native_dir);
        const QString out_file = tmp.filePath(QStringLiteral("out.txt"));
        const QString result_file = tmp.filePath(QStringLiteral("spawn.txt"));

        if (how == int(start_how::pipes)) {
            run_options options;
            options.dir = dir;
            const run_result r = run_program(QStringLiteral(ORV_TOOL_PATH), QStringList(), options);
            QVERIFY2(r.how != run_result::ended::timed_out,
                     "the tool started with pipes kept running after its failure");
            QVERIFY2(r.how == run_result::ended::normally, r.err.constData());
            QCOMPARE(r.code, 1);
            const QString err = QString::fromUtf8(r.err);
            QVERIFY2(err.contains(folder_text), qUtf8Printable(err));
            return;
        }

        if (how == int(start_how::terminal)) {
            own_console_for_test console;
            QVERIFY2(console.usable(), "this test has no console to share");
            child c;
            QString error;
            QVERIFY2(c.start(start_kind::terminal, QStringLiteral(ORV_TOOL_PATH), {}, dir, QString(), error),
                     qUtf8Printable(error));
            HWND w = wait_for_box(c, 10000);
            QVERIFY2(w == nullptr, qUtf8Printable(QStringLiteral("a message box appeared: %1").arg(box_text(w))));
            const auto status = c.wait(30000);
            QVERIFY2(status, "the tool kept running after its failure");
            QCOMPARE(*status, DWORD(1));
            // The lines on the terminal's console, Chinese included.
            const QString screen = console_screen();
            QVERIFY2(screen.contains(QStringLiteral("orv_lib_path = ./orv_firmware_upgrade_x64.dll")),
                     qUtf8Printable(screen));
            QVERIFY2(screen.contains(QStringLiteral("无法从文件夹 %1 加载固件库").arg(native_dir)), qUtf8Printable(screen));
            return;
        }

        // Started as Explorer starts it: by a program without a console.
        child spawner;
        QString error;
        QStringList args{QStringLiteral("spawn"), result_file, QStringLiteral(ORV_TOOL_PATH)};
        if (how == int(start_how::to_file))
            args << out_file;
        QVERIFY2(spawner.start(start_kind::detached, QStringLiteral(ORV_PROBE_PATH), args, dir, QString(), error),
                 qUtf8Printable(error));
        QElapsedTimer t;
        t.start();
        HWND w = nullptr;
        while (!w && t.elapsed() < (box ? 30000 : 10000) && !spawner.wait(100))
            w = find_box(0);
        if (!box) {
            QVERIFY2(w == nullptr, qUtf8Printable(QStringLiteral("a message box appeared: %1").arg(box_text(w))));
            QVERIFY2(spawner.wait(30000), "the tool kept running after its failure");
            QCOMPARE(read_result(result_file).value(QStringLiteral("status")), QStringLiteral("1"));
            QFile out(out_file);
            QVERIFY(out.open(QIODevice::ReadOnly));
            // UTF-8 bytes in the file.
            const QString text = QString::fromUtf8(out.readAll());
            QVERIFY2(text.contains(folder_text) && text.contains(QStringLiteral("无法从文件夹 %1").arg(native_dir)),
                     qUtf8Printable(text));
            return;
        }

        QVERIFY2(w != nullptr, "no message box appeared for a start-up failure started by a double-click");
        QCOMPARE(window_text(w), box_title);
        const QString text = box_text(w);
        QVERIFY2(text.contains(lib_name), qUtf8Printable(text));
        QVERIFY2(text.contains(folder_text), qUtf8Printable(text));
        QVERIFY2(text.contains(QStringLiteral("Put the vendor's %1 into that folder").arg(lib_name)),
                 qUtf8Printable(text));
        // The Chinese paragraph first.
        const int zh = text.indexOf(QStringLiteral("请把厂商提供的 %1 放到该文件夹").arg(lib_name));
        QVERIFY2(zh >= 0 && zh < text.indexOf(QStringLiteral("Put the vendor's")), qUtf8Printable(text));
        // No console appeared for it.
        DWORD tool_pid = 0;
        GetWindowThreadProcessId(w, &tool_pid);
        const bool console = has_console(tool_pid, tmp.path(), error);
        QVERIFY2(error.isEmpty(), qUtf8Printable(error));
        QVERIFY2(!console, "the tool started by a double-click has a console");
        QVERIFY2(!spawner.wait(500), "the tool ended while its message box was up");
        PostMessageW(w, WM_COMMAND, IDOK, 0);
        QVERIFY2(spawner.wait(30000), "the tool did not end when its message box was closed");
        QCOMPARE(read_result(result_file).value(QStringLiteral("status")), QStringLiteral("1"));
    }

    // start-demo.bat, double-clicked (cmd in a console of its own runs it),
    // starts the tool with no console left to it: in a folder without the
    // library its start-up failure shows the box, as for a double-click on
    // the tool, and the tool has no console whose close button could end it.
    void start_demo_leaves_no_console()
    {
        // As in the package: the batch file in a folder below the tool's.
        temp_folder demo(QFileInfo(QStringLiteral(ORV_TOOL_PATH)).absolutePath()
                         + QStringLiteral("/start-demo-XXXXXX"));
        QVERIFY(demo.isValid());
        const QString bat = demo.filePath(QStringLiteral("start-demo.bat"));
        QVERIFY(QFile::copy(QStringLiteral(ORV_START_DEMO_PATH), bat));
        // Started elsewhere: the batch file itself changes to its folder.
        temp_folder elsewhere;
        child cmd;
        QString error;
        QVERIFY2(cmd.start(start_kind::own_console, bat, {}, elsewhere.path(), QString(), error),
                 qUtf8Printable(error));

        QElapsedTimer t;
        t.start();
        HWND w = nullptr;
        while (!w && t.elapsed() < 30000) {
            w = find_box(0);
            if (!w)
                QThread::msleep(100);
        }
        QVERIFY2(w != nullptr, "no message box: the tool started by start-demo.bat kept a console");
        QCOMPARE(window_text(w), box_title);
        DWORD tool_pid = 0;
        GetWindowThreadProcessId(w, &tool_pid);
        QVERIFY2(tool_pid != cmd.pid(), "the box is cmd's, not the tool's");
        const HANDLE tool = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, tool_pid);
        QVERIFY(tool != nullptr);
        const bool console = has_console(tool_pid, elsewhere.path(), error);
        // The batch file's folder is the tool's working folder.
        const QString text = box_text(w);
        const QString native_demo = QDir::toNativeSeparators(QDir(demo.path()).absolutePath());
        const bool names_demo = text.contains(QStringLiteral(" folder %1").arg(native_demo));
        PostMessageW(w, WM_COMMAND, IDOK, 0);
        const bool ended = WaitForSingleObject(tool, 30000) == WAIT_OBJECT_0;
        DWORD status = 0;
        GetExitCodeProcess(tool, &status);
        CloseHandle(tool);
        QVERIFY2(error.isEmpty(), qUtf8Printable(error));
        QVERIFY2(!console, "the tool started by start-demo.bat has a console");
        QVERIFY2(names_demo, qUtf8Printable(text));
        QVERIFY2(ended, "the tool did not end when its message box was closed");
        QCOMPARE(status, DWORD(1));
        QVERIFY2(cmd.wait(30000), "cmd did not end after start-demo.bat");
    }

    // Ctrl+C to the console during the upgrade call leaves the process
    // running; afterwards it ends it as always.
    void guard_holds_off_ctrl_c()
    {
        temp_folder dir;
        const QString file = dir.filePath(QStringLiteral("ctrl-c.txt"));
        child c;
        QString error;
        QVERIFY2(c.start(start_kind::own_console, QStringLiteral(ORV_PROBE_PATH), {QStringLiteral("ctrl-c"), file},
                         dir.path(), QString(), error),
                 qUtf8Printable(error));
        const auto status = c.wait(30000);
        QVERIFY2(status, "the probe did not end");
        const auto r = read_result(file);
        QVERIFY2(!r.contains(QStringLiteral("error")), qUtf8Printable(describe(r)));
        QVERIFY2(r.value(QStringLiteral("guarded")) == QLatin1String("survived"),
                 qUtf8Printable(QStringLiteral("Ctrl+C ended the process while the guard lived: ") + describe(r)));
        QVERIFY2(!r.contains(QStringLiteral("unguarded")) && *status != 3,
                 qUtf8Printable(QStringLiteral("Ctrl+C did not end the process once the guard was gone: ") + describe(r)));
    }

    // A console of its own has QuickEdit off during the upgrade call, and
    // back as it was afterwards.
    void guard_turns_quick_edit_off()
    {
        temp_folder dir;
        const QString file = dir.filePath(QStringLiteral("input.txt"));
        child c;
        QString error;
        QVERIFY2(c.start(start_kind::own_console, QStringLiteral(ORV_PROBE_PATH), {QStringLiteral("input"), file},
                         dir.path(), QString(), error),
                 qUtf8Printable(error));
        QVERIFY2(c.wait(30000), "the probe did not end");
        const auto r = read_result(file);
        const QString found = describe(r);
        QCOMPARE(r.value(QStringLiteral("owns_console")), QStringLiteral("1"));
        bool ok[3] = {};
        const DWORD before = r.value(QStringLiteral("before")).toULong(&ok[0], 16);
        const DWORD during = r.value(QStringLiteral("during")).toULong(&ok[1], 16);
        const DWORD after = r.value(QStringLiteral("after")).toULong(&ok[2], 16);
        QVERIFY2(ok[0] && ok[1] && ok[2], qUtf8Printable(found));
        QVERIFY2(before & ENABLE_QUICK_EDIT_MODE, qUtf8Printable(QStringLiteral("QuickEdit was not on to begin with: ") + found));
        QVERIFY2(!(during & ENABLE_QUICK_EDIT_MODE), qUtf8Printable(QStringLiteral("QuickEdit stayed on: ") + found));
        QVERIFY2(during & ENABLE_EXTENDED_FLAGS, qUtf8Printable(found));
        QVERIFY2((during | ENABLE_QUICK_EDIT_MODE) == (before | ENABLE_EXTENDED_FLAGS),
                 qUtf8Printable(QStringLiteral("other input mode bits changed: ") + found));
        QVERIFY2(after == (before | ENABLE_EXTENDED_FLAGS), qUtf8Printable(QStringLiteral("not restored: ") + found));
    }
};

ORV_QTEST_MAIN(test_win_console, QCoreApplication)
#include "test_win_console.moc"
