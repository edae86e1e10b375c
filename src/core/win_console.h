#pragma once

// How the program meets a Windows console. Everything here is for Windows;
// on other platforms the functions do nothing and report "no console".

#include <QString>

#include <cstdio>
#include <memory>

// Writes `text` and a line end to `stream` (stdout or stderr) as UTF-16 with
// WriteConsoleW when that stream is a Windows console, and returns true. A
// console shows UTF-8 bytes in its own code page (936, 437, 1252...), garbled.
// Returns false, having written nothing, when the stream is a pipe or a file
// or the platform is not Windows: the caller writes UTF-8 bytes then.
bool console_write_line(std::FILE *stream, const QString &text);

// Writes `text` without a line end, for a line that is redrawn in place
// ("\r" first): UTF-16 to a Windows console, UTF-8 bytes elsewhere.
void console_write_text(std::FILE *stream, const QString &text);

// True when `stream` (stdout or stderr) is a terminal or a console, not a
// pipe or a file.
bool stream_is_terminal(std::FILE *stream);

// The console this process runs in, as it bears on the upgrade's close
// guard: none (output to files or pipes, no console window), the classic
// console window (Windows), Windows Terminal (WT_SESSION set), or a POSIX
// terminal.
enum class console_kind { none, classic_console, windows_terminal, terminal };
console_kind current_console();

// Process-wide settings, once at start-up: the window is not ghosted by the
// system while the upgrade call blocks the event loop.
void prepare_windows_process();

// For a GUI-subsystem program, first thing at start-up: when its parent has
// a console (started from a terminal), attach to it, so that the diagnostic
// lines appear there; standard output and error that the parent redirected
// to a file or a pipe stay as they are. Started by a double-click (the
// parent has no console) nothing is attached and no console appears.
// Returns whether a console was attached.
bool attach_parent_console();

// A console that attach_parent_console() attached and that this process
// now holds alone (its parent, a batch file's cmd say, has ended) is a
// window nobody asked for, whose close button would end the tool: let go of
// it. Does nothing otherwise.
void release_lone_console();

// True when this process is the only one attached to its console: it was
// started from Explorer or a shortcut, not from a terminal, and its console
// goes away when the process ends.
bool owns_console();

// True when a text on standard error would reach nobody: standard error goes
// nowhere (a GUI-subsystem program with no console attached and nothing
// redirected: started by a double-click), or to a console that vanishes
// with the process (it owns the console, which has a window). To a
// terminal's console, to a file or a pipe, or on other platforms: false.
bool console_closes_at_exit();

// Shows `text` in a message box titled `title` and waits until it is closed,
// when console_closes_at_exit() (after release_lone_console()); otherwise
// returns at once. Returns whether a box was shown.
bool show_exit_message(const QString &title, const QString &text);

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
#ifndef _WIN32
    struct saved_actions;
    std::unique_ptr<saved_actions> saved_; // the signal dispositions before
#endif
#ifdef _WIN32
    void *input_ = nullptr;        // console input handle whose mode was changed
    unsigned long input_mode_ = 0; // its mode before
    void *menu_ = nullptr;         // the console window's system menu, close item disabled
    unsigned int close_state_ = 0; // the close item's state before
#endif
};

// The line written at once when an interrupt arrives during an upgrade.
extern const char held_interrupt_notice[];

// The interrupt held during the last upgrade call (a signal number, or on
// Windows the console event plus one), or 0; cleared by the call.
int take_held_interrupt();

// Ends the process as the held interrupt `held` would have, had it not been
// held (POSIX: the signal again, with its default action). On Windows the
// interrupts are not re-raised: Ctrl+C during the upgrade is ignored there,
// and a closed console has ended the process by then.
void reraise_interrupt(int held);
