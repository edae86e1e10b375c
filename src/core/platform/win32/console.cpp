#include "platform/win32/console.h"

#include "diag.h"


#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <QCoreApplication>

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
    const auto *data = reinterpret_cast<const wchar_t *>(line.utf16());
    DWORD left = static_cast<DWORD>(line.size());
    std::lock_guard<std::mutex> lock(console_write_mutex);
    // Older consoles refuse very large single writes; a chunk never ends
    // between the two halves of a surrogate pair.
    constexpr DWORD max_chunk = 8192;
    bool wrote_any = false;
    while (left > 0) {
        DWORD chunk = std::min(left, max_chunk);
        if (chunk < left && IS_HIGH_SURROGATE(data[chunk - 1]))
            --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(out, data, chunk, &written, nullptr) || written == 0)
            return wrote_any; // nothing written: the caller writes the bytes instead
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

bool console_write_text(std::FILE *stream, const QString &text)
{
    return console_write(stream, text);
}

bool stream_is_terminal(std::FILE *stream)
{
    return is_console(std_handle_of(stream));
}

int take_held_interrupt()
{
    return held_event.exchange(0);
}

console_kind current_console()
{
    if (GetConsoleWindow() == nullptr)
        return console_kind::none;
    return qEnvironmentVariableIsSet("WT_SESSION") ? console_kind::windows_terminal : console_kind::classic_console;
}

void reraise_interrupt(int) {}

bool prepare_console_streams()
{
    return false;
}

QStringList program_arguments(int, char *[])
{
    // Windows hands the command line over as UTF-16; Qt reads it so.
    return QCoreApplication::arguments().mid(1);
}

QString environment_file_name(const char *name)
{
    return qEnvironmentVariable(name);
}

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

struct upgrade_console_guard::saved_state
{
    HANDLE input = nullptr;  // console input handle whose mode was changed
    DWORD input_mode = 0;    // its mode before
    HMENU menu = nullptr;    // the console window's system menu, close item disabled
    UINT close_state = 0;    // the close item's state before
};

upgrade_console_guard::upgrade_console_guard() : saved_(std::make_unique<saved_state>())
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
        saved_->input = input;
        saved_->input_mode = mode;
    } else if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }

    if (const HWND window = GetConsoleWindow()) {
        if (const HMENU menu = GetSystemMenu(window, FALSE)) {
            const UINT before = EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
            if (before != UINT(-1)) {
                saved_->menu = menu;
                saved_->close_state = before;
            }
        }
    }
}

upgrade_console_guard::~upgrade_console_guard()
{
    if (saved_->menu != nullptr)
        EnableMenuItem(saved_->menu, SC_CLOSE, MF_BYCOMMAND | (saved_->close_state & (MF_GRAYED | MF_DISABLED)));
    if (saved_->input != nullptr) {
        // With the extended flags, so that QuickEdit comes back if it was on.
        SetConsoleMode(saved_->input, saved_->input_mode | ENABLE_EXTENDED_FLAGS);
        CloseHandle(saved_->input);
    }
    SetEvent(no_upgrade_event());
    SetConsoleCtrlHandler(upgrade_ctrl_handler, FALSE);
}

