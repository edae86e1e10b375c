// A small Windows program the console tests start in the consoles they
// prepare. What it finds goes to a result file of "key=value" lines, as its
// own standard output may be a console nobody reads.
//
//   console_probe lines FILE      each UTF-8 line of FILE through diag_line,
//                                 then each through diag_error_line
//   console_probe ctrl-c RESULT   Ctrl+C to its own console while an
//                                 upgrade_console_guard lives, then after
//   console_probe input RESULT    the console's input mode before, during and
//                                 after an upgrade_console_guard
//   console_probe spawn RESULT PROGRAM [OUT]
//                                 started without a console, as Explorer is:
//                                 starts PROGRAM in the current folder, with
//                                 standard output and error to the file OUT
//                                 if given (else none), notes its process id
//                                 (child=), waits for it and notes its status
//                                 (status=)
//   console_probe has-console RESULT PID
//                                 started without a console: whether process
//                                 PID has one (attach=1 if it could be
//                                 attached to)

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag.h"
#include "platform/win32/console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Appends one line to the result file at once, so a process that ends
// abruptly leaves all it found before.
void result(const char *path, const char *format, unsigned long value = 0)
{
    if (std::FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, format, value);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

int echo_lines(const char *path)
{
    QFile in(QString::fromLocal8Bit(path));
    if (!in.open(QIODevice::ReadOnly))
        return 4;
    QStringList lines = QString::fromUtf8(in.readAll()).remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QString &line : lines)
        diag_line({line});
    for (const QString &line : lines)
        diag_error_line(line);
    return 0;
}

HANDLE ctrl_c_seen = nullptr;

// Registered after the guard, so called before its handler: notes the event
// and passes it on.
BOOL WINAPI observe_ctrl(DWORD type)
{
    if (type == CTRL_C_EVENT)
        SetEvent(ctrl_c_seen);
    return FALSE;
}

int ctrl_c(const char *path)
{
    ctrl_c_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        upgrade_console_guard guard;
        SetConsoleCtrlHandler(observe_ctrl, TRUE);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            result(path, "error=cannot send Ctrl+C (%lu)", GetLastError());
            return 4;
        }
        if (WaitForSingleObject(ctrl_c_seen, 10000) != WAIT_OBJECT_0) {
            result(path, "error=Ctrl+C did not arrive");
            return 4;
        }
        // The handlers run one after another on the thread that delivered
        // the event; the process would end right after them.
        Sleep(500);
        SetConsoleCtrlHandler(observe_ctrl, FALSE);
        result(path, "guarded=survived");
    }
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(3000);
    result(path, "unguarded=survived");
    return 3;
}

unsigned long input_mode()
{
    const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    const BOOL ok = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    return ok ? mode : 0xffffffffUL;
}

int input(const char *path)
{
    result(path, "owns_console=%lu", owns_console() ? 1 : 0);
    result(path, "before=%lx", input_mode());
    {
        upgrade_console_guard guard;
        result(path, "during=%lx", input_mode());
    }
    result(path, "after=%lx", input_mode());
    return 0;
}

std::wstring wide_arg(const char *text)
{
    return QString::fromLocal8Bit(text).toStdWString();
}

int spawn(const char *path, const char *program, const char *out)
{
    std::wstring line = L"\"" + wide_arg(program) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = nullptr;
    if (out != nullptr) {
        file = CreateFileW(wide_arg(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = si.hStdError = file;
    }
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, out != nullptr, 0, nullptr, nullptr, &si, &pi)) {
        result(path, "error=cannot start the program (%lu)", GetLastError());
        return 4;
    }
    if (file != nullptr)
        CloseHandle(file);
    result(path, "child=%lu", pi.dwProcessId);
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD status = 0;
    GetExitCodeProcess(pi.hProcess, &status);
    result(path, "status=%lu", status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return 0;
}

int has_console(const char *path, const char *pid)
{
    FreeConsole();
    const bool attached = AttachConsole(std::strtoul(pid, nullptr, 10)) != 0;
    result(path, "attach=%lu", attached ? 1 : 0);
    if (attached)
        FreeConsole();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 4 && std::strcmp(argv[1], "spawn") == 0)
        return spawn(argv[2], argv[3], argc >= 5 ? argv[4] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "has-console") == 0)
        return has_console(argv[2], argv[3]);
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[1], "lines") == 0)
        return echo_lines(argv[2]);
    if (std::strcmp(argv[1], "ctrl-c") == 0)
        return ctrl_c(argv[2]);
    if (std::strcmp(argv[1], "input") == 0)
        return input(argv[2]);
    return 2;
}
