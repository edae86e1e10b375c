#pragma once

#include <QString>
#include <QStringList>

// Writes one diagnostic line to standard output: the parts joined by single
// spaces, UTF-8, newline, flushed at once so nothing is lost when output is a
// pipe and the process ends abruptly. A Windows console gets the line as
// UTF-16 instead (see console_write_line), so Chinese texts stay readable.
void diag_line(const QStringList &parts);

// Where diag_line writes: standard output (the window's choice, and the
// default) or standard error (the command line's, whose results go to
// standard output). Set once, at start-up.
void diag_lines_to_stderr(bool to_stderr);

// One line on standard output, whatever diag_lines_to_stderr says: the
// command line's results.
void result_line(const QString &text);

// The same for one line on standard error.
void diag_error_line(const QString &text);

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
