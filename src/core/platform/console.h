#pragma once

// The console and the interrupt guard: how the program meets the terminal or
// console it runs in and the system that started it (its arguments, its
// standard streams, the window's console on Windows), and the guard that
// keeps an interrupt from cutting the upgrade call short.

#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

// ---- the program's start

// A console program's standard streams, first thing at start-up: any of the
// descriptors 0 to 2 that is closed is opened on the null device, so that no
// file the program opens becomes standard error, and a closed pipe makes
// writes fail instead of ending the program (SIGPIPE is ignored). Returns
// whether standard output was closed. Windows has neither: nothing to do.
bool prepare_console_streams();

// The arguments after the program's name: on POSIX from the raw bytes, so
// that a file name that is not UTF-8 reaches the system unchanged; Windows
// hands the command line over as UTF-16, as Qt reads it (after the
// QCoreApplication is made).
QStringList program_arguments(int argc, char *argv[]);

// An environment variable that holds a file name (ORV_CALLER_DIR): byte for
// byte on POSIX (file_name.h), as UTF-16 on Windows. Empty when unset.
QString environment_file_name(const char *name);

// ---- writing to the console

// Writes `text` and a line end to `stream` (stdout or stderr) as UTF-16 with
// WriteConsoleW when that stream is a Windows console, and returns true. A
// console shows UTF-8 bytes in its own code page (936, 437, 1252...), garbled.
// Returns false, having written nothing, when the stream is a pipe or a file
// or the platform is not Windows: the caller writes UTF-8 bytes then.
bool console_write_line(std::FILE *stream, const QString &text);

// The same without a line end, for a line that is redrawn in place ("\r"
// first).
bool console_write_text(std::FILE *stream, const QString &text);

// True when `stream` (stdout or stderr) is a terminal or a console, not a
// pipe or a file.
bool stream_is_terminal(std::FILE *stream);

// The console this process runs in, as it bears on the upgrade's close
// guard: none (output to files or pipes, no console window), the classic
// console window (Windows), Windows Terminal (WT_SESSION set), or a POSIX
// terminal.
enum class console_kind { none, classic_console, windows_terminal, terminal };
console_kind current_console();

// ---- the window's console

// Process-wide settings, once at start-up: on Windows the window is not
// ghosted by the system while the upgrade call blocks the event loop.
void prepare_windows_process();

// For a GUI-subsystem program (Windows), first thing at start-up: when its
// parent has a console (started from a terminal), attach to it, so that the
// diagnostic lines appear there; standard output and error that the parent
// redirected to a file or a pipe stay as they are. Started by a double-click
// (the parent has no console) nothing is attached and no console appears.
// Returns whether a console was attached; elsewhere the program has the
// terminal it was started from already: false.
bool attach_parent_console();

// Shows `text` in a message box titled `title` and waits until it is closed,
// when a text on standard error would reach nobody (Windows: started by a
// double-click, or the console vanishes with the process); otherwise
// returns at once. Returns whether a box was shown.
bool show_exit_message(const QString &title, const QString &text);

// ---- the interrupt guard

// Lives for the length of the firmware library's upgrade call, on the thread
// that makes it (one at a time). An upgrade is never abandoned half-way:
// - everywhere, an interrupt (Ctrl+C, Ctrl+Break, closing the console;
//   SIGINT, SIGTERM, SIGHUP and SIGQUIT) is held until the call has
//   returned, and a line on standard error says so at once;
//   take_held_interrupt() tells afterwards whether one came;
// - on POSIX, SIGPIPE is ignored: a write to a closed pipe at standard
//   output or error fails and its line is dropped.
// On Windows, meanwhile:
// - Ctrl+C and Ctrl+Break do not end the process;
// - a console the process owns has its close button disabled; closing the
//   console all the same (or the terminal it shares) is held off until the
//   upgrade ends, as far as the system waits (about 5 s);
// - a selection in a console the process owns cannot block the program: the
//   console's QuickEdit mode is off.
// Everything is restored when the guard ends.
class upgrade_console_guard
{
public:
    upgrade_console_guard();
    ~upgrade_console_guard();
    upgrade_console_guard(const upgrade_console_guard &) = delete;
    upgrade_console_guard &operator=(const upgrade_console_guard &) = delete;

private:
    struct saved_state; // what the guard changed, as it was before
    std::unique_ptr<saved_state> saved_;
};

// The line written at once when an interrupt arrives during an upgrade.
inline constexpr char held_interrupt_notice[] =
    "interrupt held: the upgrade is running and is never stopped half-way; the program goes on until it has ended";

// The interrupt held during the last upgrade call (a signal number, or on
// Windows the console event plus one), or 0; cleared by the call.
int take_held_interrupt();

// Ends the process as the held interrupt `held` would have, had it not been
// held (POSIX: the signal again, with its default action). On Windows the
// interrupts are not re-raised: Ctrl+C during the upgrade is ignored there,
// and a closed console has ended the process by then.
void reraise_interrupt(int held);
