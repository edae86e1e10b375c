#include "win_console.h"

#include "diag.h"

const char held_interrupt_notice[] =
    "interrupt held: the upgrade is running and is never stopped half-way; the program goes on until it has ended";

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace {

HANDLE std_handle_of(std::FILE *stream)
{
    if (stream == stdout)
        return GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == stderr)
        return GetStdHandle(STD_ERROR_HANDLE);
    return INVALID_HANDLE_VALUE;
}

// GetConsoleMode succeeds only on console handles, so a pipe or file fails here. GetStdHandle
// gives null when the process has no such standard handle, hence both checks.
bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Lines from several threads stay whole even when one takes several writes.
std::mutex console_write_mutex;

// Signalled while no upgrade runs; the close handler waits for it.
HANDLE no_upgrade_event()
{
    // Manual-reset and initially signalled: it stays open for waiters until a guard resets it, and
    // a wait outside an upgrade returns at once.
    static const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return event;
}

// The system ends the process about 5 s after CTRL_CLOSE_EVENT in any case.
constexpr DWORD close_wait_ms = 4500;

// The console event held during the upgrade, plus one; 0 for none.
std::atomic<int> held_event{0};

// The handler runs on a thread of its own: the notice goes out at once.
void announce_held()
{
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE)
        return;
    std::string line = diag_redraw_open != 0 ? "\r\n" : "";
    diag_redraw_open = 0;
    line += held_interrupt_notice;
    line += "\r\n";
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

BOOL WINAPI upgrade_ctrl_handler(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // CTRL_C_EVENT is 0, the value that means none, so one is added: Ctrl+C is stored as 1,
        // Ctrl+Break as 2, close as 3.
        held_event = static_cast<int>(type) + 1;
        announce_held();
        return TRUE;
    case CTRL_CLOSE_EVENT:
        held_event = static_cast<int>(type) + 1;
        announce_held();
        // The process ends once this returns: let the upgrade finish first,
        // as far as the system waits.
        WaitForSingleObject(no_upgrade_event(), close_wait_ms);
        return TRUE;
    // FALSE hands other events, such as logoff and shutdown, to the next handler in the chain.
    default:
        return FALSE;
    }
}

} // namespace

namespace {

bool console_write(std::FILE *stream, const QString &line)
{
    const HANDLE out = std_handle_of(stream);
    if (!is_console(out))
        return false;
    // Whatever the C runtime still holds for the stream comes first.
    std::fflush(stream);
    // QString holds UTF-16 and wchar_t is 16 bits wide on Windows, so the buffer is used as it is;
    // size() counts code units, not characters.
    const auto *data = reinterpret_cast<const wchar_t *>(line.utf16());
    DWORD left = static_cast<DWORD>(line.size());
    std::lock_guard<std::mutex> lock(console_write_mutex);
    // Older consoles refuse very large single writes; a chunk never ends
    // between the two halves of a surrogate pair.
    constexpr DWORD max_chunk = 8192;
    bool wrote_any = false;
    while (left > 0) {
        DWORD chunk = std::min(left, max_chunk);
        // With 8193 units left and a high surrogate at index 8191, the chunk shrinks to 8191 and
        // the whole pair goes out in the next write.
        if (chunk < left && IS_HIGH_SURROGATE(data[chunk - 1]))
            --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(out, data, chunk, &written, nullptr) || written == 0)
            return wrote_any; // nothing written: the caller writes the bytes instead
        // After this a later failure still returns true, so the caller does not print the
        // beginning a second time as bytes.
        wrote_any = true;
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool console_write_line(std::FILE *stream, const QString &text)
{
    return console_write(stream, text + QStringLiteral("\r\n"));
}

void console_write_text(std::FILE *stream, const QString &text)
{
    if (console_write(stream, text))
        return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

bool stream_is_terminal(std::FILE *stream)
{
    return is_console(std_handle_of(stream));
}

int take_held_interrupt()
{
    // Read and cleared in one atomic step, because the handler stores from another thread.
    return held_event.exchange(0);
}

console_kind current_console()
{
    if (GetConsoleWindow() == nullptr)
        return console_kind::none;
    return qEnvironmentVariableIsSet("WT_SESSION") ? console_kind::windows_terminal : console_kind::classic_console;
}

void reraise_interrupt(int) {}

void prepare_windows_process()
{
    DisableProcessWindowsGhosting();
}

namespace {

// attach_parent_console() attached this process to its parent's console.
bool attached_to_parent = false;

// A handle the process can write to: a console, a file, a pipe.
bool usable_handle(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

} // namespace

bool attach_parent_console()
{
    // What the parent handed over, before a console could make it look
    // usable: a redirection stays the stream's.
    const bool out_given = usable_handle(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool err_given = usable_handle(GetStdHandle(STD_ERROR_HANDLE));
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    attached_to_parent = true;
    struct stream
    {
        DWORD id;
        std::FILE *file;
        bool given;
    };
    for (const stream &s : {stream{STD_OUTPUT_HANDLE, stdout, out_given}, stream{STD_ERROR_HANDLE, stderr, err_given}}) {
        if (s.given)
            continue;
        const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            continue;
        SetStdHandle(s.id, out);
        // The C runtime's stream too, for whatever writes through it.
        if (std::FILE *f = std::freopen("CONOUT$", "w", s.file))
            std::setvbuf(f, nullptr, _IONBF, 0);
    }
    release_lone_console();
    return true;
}

bool owns_console()
{
    // Room for two ids is enough: the call returns the number of attached processes even when they
    // do not fit, and 0 on failure, so only a lone process gives 1.
    DWORD ids[2] = {};
    return GetConsoleProcessList(ids, 2) == 1;
}

void release_lone_console()
{
    if (!attached_to_parent || !owns_console())
        return;
    attached_to_parent = false;
    FreeConsole();
    // Lines written from now on go nowhere, as for a double-click.
    for (const DWORD id : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE, STD_INPUT_HANDLE}) {
        const HANDLE h = GetStdHandle(id);
        if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_UNKNOWN)
            SetStdHandle(id, nullptr);
    }
}

bool console_closes_at_exit()
{
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!usable_handle(err))
        return true;
    return is_console(err) && owns_console() && GetConsoleWindow() != nullptr;
}

bool show_exit_message(const QString &title, const QString &text)
{
    release_lone_console();
    if (!console_closes_at_exit())
        return false;
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(text.utf16()),
                reinterpret_cast<const wchar_t *>(title.utf16()), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return true;
}

upgrade_console_guard::upgrade_console_guard()
{
    // Nothing to close by mistake during the upgrade.
    release_lone_console();
    held_event = 0;
    ResetEvent(no_upgrade_event());
    SetConsoleCtrlHandler(upgrade_ctrl_handler, TRUE);
    if (!owns_console())
        return;

    // The console's own input buffer, wherever standard input points.
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)
        && SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE))) {
        input_ = input;
        input_mode_ = mode;
    } else if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }

    if (const HWND window = GetConsoleWindow()) {
        if (const HMENU menu = GetSystemMenu(window, FALSE)) {
            const UINT before = EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
            if (before != UINT(-1)) {
                menu_ = menu;
                close_state_ = before;
            }
        }
    }
}

upgrade_console_guard::~upgrade_console_guard()
{
    if (menu_ != nullptr)
        EnableMenuItem(static_cast<HMENU>(menu_), SC_CLOSE, MF_BYCOMMAND | (close_state_ & (MF_GRAYED | MF_DISABLED)));
    if (input_ != nullptr) {
        // With the extended flags, so that QuickEdit comes back if it was on.
        SetConsoleMode(input_, input_mode_ | ENABLE_EXTENDED_FLAGS);
        CloseHandle(input_);
    }
    // Releases a close handler still waiting in upgrade_ctrl_handler, so this comes after the
    // console settings are restored: the process may end as soon as that handler returns.
    SetEvent(no_upgrade_event());
    SetConsoleCtrlHandler(upgrade_ctrl_handler, FALSE);
}

#else

#include <csignal>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The type a signal handler may safely store to; a second signal overwrites the first, so the last
// one is reported.
volatile std::sig_atomic_t held_signal = 0;

extern "C" void hold_signal(int sig)
{
    held_signal = sig;
    // Only async-signal-safe calls here: writes of the prepared line, after
    // the end of a redrawn progress line. A closed standard error fails the
    // write (EPIPE, SIGPIPE being ignored during the call), and nothing else.
    static const char end[] = "\n";
    ssize_t a = 0;
    if (diag_redraw_open != 0) {
        diag_redraw_open = 0;
        a = write(STDERR_FILENO, end, 1);
    }
    const ssize_t b = write(STDERR_FILENO, held_interrupt_notice, sizeof held_interrupt_notice - 1);
    const ssize_t c = write(STDERR_FILENO, end, 1);
    (void)a;
    (void)b;
    (void)c;
}

} // namespace

struct upgrade_console_guard::saved_actions
{
    struct sigaction before[sizeof held_signals / sizeof held_signals[0]];
    bool replaced[sizeof held_signals / sizeof held_signals[0]] = {};
    struct sigaction pipe_before;
};

bool console_write_line(std::FILE *, const QString &)
{
    return false;
}

void console_write_text(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    // Text without a line end would otherwise sit in the stream's buffer and a redrawn line would
    // not appear.
    std::fflush(stream);
}

bool stream_is_terminal(std::FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}

console_kind current_console()
{
    return isatty(STDIN_FILENO) == 1 || isatty(STDERR_FILENO) == 1 ? console_kind::terminal : console_kind::none;
}

int take_held_interrupt()
{
    const int sig = held_signal;
    held_signal = 0;
    return sig;
}

void reraise_interrupt(int held)
{
    if (held == 0)
        return;
    // The default action has to be in place before the raise; for the three held signals it ends
    // the process, and the parent sees death by that signal.
    std::signal(held, SIG_DFL);
    std::raise(held);
}

void prepare_windows_process() {}

bool attach_parent_console()
{
    return false;
}

void release_lone_console() {}

bool owns_console()
{
    return false;
}

bool console_closes_at_exit()
{
    return false;
}

bool show_exit_message(const QString &, const QString &)
{
    return false;
}

upgrade_console_guard::upgrade_console_guard() : saved_(std::make_unique<saved_actions>())
{
    held_signal = 0;
    struct sigaction hold = {};
    hold.sa_handler = hold_signal;
    sigemptyset(&hold.sa_mask);
    for (int sig : held_signals)
        sigaddset(&hold.sa_mask, sig);
    hold.sa_flags = SA_RESTART;
    // A signal the program was started with ignored (nohup, a background
    // job without job control) stays ignored: it is no interrupt.
    for (std::size_t i = 0; i < sizeof held_signals / sizeof held_signals[0]; ++i) {
        if (sigaction(held_signals[i], nullptr, &saved_->before[i]) != 0 || saved_->before[i].sa_handler == SIG_IGN)
            continue;
        saved_->replaced[i] = sigaction(held_signals[i], &hold, nullptr) == 0;
    }
    // A closed pipe or terminal at standard output or error ends no upgrade
    // half-way: the write fails and the line is dropped.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_->pipe_before);
}

upgrade_console_guard::~upgrade_console_guard()
{
    sigaction(SIGPIPE, &saved_->pipe_before, nullptr);
    for (std::size_t i = 0; i < sizeof held_signals / sizeof held_signals[0]; ++i)
        if (saved_->replaced[i])
            sigaction(held_signals[i], &saved_->before[i], nullptr);
}

#endif
