#pragma once

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>

// Writes one diagnostic line to standard output: the parts joined by single
// spaces, UTF-8, newline, flushed at once so nothing is lost when output is a
// pipe and the process ends abruptly. A Windows console gets the line as
// UTF-16 instead (see console_write_line), so Chinese texts stay readable.
void diag_line(const QStringList &parts);

// Where diag_line writes: standard output (the window's choice, and the
// default) or standard error (the command line's, whose results go to
// standard output). Set once, at start-up.
void diag_lines_to_stderr(bool to_stderr);

// Whether diag_line drops its lines instead of writing them (the command
// line's --quiet); a diag_capture still receives them. Set once, at
// start-up.
void diag_lines_quiet(bool quiet);

// One line on standard output, whatever diag_lines_to_stderr says: the
// command line's results.
void result_line(const QString &text);

// The same for one line on standard error.
void diag_error_line(const QString &text);

// What became of the lines for one stream (stdout or stderr): how many were
// written, how many of those were lost (a failed or short write: a closed
// pipe, a full disk) and the system's error for the last one lost. A lost
// line is dropped, never retried, and nothing else happens: the process
// goes on (SIGPIPE is the program's to ignore).
struct diag_stream_count
{
    int written = 0;
    int lost = 0;
    int error = 0;
};
diag_stream_count diag_count(std::FILE *stream);

// Whether the lines written from now on have their control characters
// escaped (see diag_printable), so that a file name holding a newline stays
// on its line: the command line's choice, once at start-up.
void diag_escape_controls(bool escape);

// `text` with each control character (U+0000 to U+001F, U+007F to U+009F)
// and each byte a file name keeps (file_name.h) written as \xNN.
QString diag_printable(const QString &text);

// A line redrawn in place on standard error (the upgrade's progress on a
// terminal): "\r", then `text`, without a line end. The next whole line, on
// either stream, ends it first, so that no line runs into it.
void diag_redraw(const QString &text);
// Ends the redrawn line, if one is open.
void diag_end_redraw();
// Non-zero while a redrawn line is open: a signal handler that writes a line
// of its own ends it first.
extern volatile std::sig_atomic_t diag_redraw_open;

// Renders raw bytes for a diagnostic line as a quoted text: printable ASCII as
// it is, quote and backslash escaped, every other byte as \xNN.
QString diag_bytes(const char *data, int size);

// Lowercase hexadecimal without prefix or leading zeros ("0" for zero).
QString diag_hex(unsigned long long value);

// While it lives, diag_line hands its lines to it instead of writing them, so
// that a report can show what a search prints. One at a time.
class diag_capture
{
public:
    diag_capture();
    ~diag_capture();
    diag_capture(const diag_capture &) = delete;
    diag_capture &operator=(const diag_capture &) = delete;

    QStringList lines() const;

private:
    friend void diag_line(const QStringList &parts);
    void take(const QString &line);
    QStringList lines_;
};
