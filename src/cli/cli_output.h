#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "cli_exit.h"
#include "cli_table.h"
#include "diag.h"

// A message for the user on standard error: "<program>: <text>".
void cli_say(const QString &text);

// `text` for a JSON string: the bytes a file name keeps (file_name.h), which
// JSON cannot carry, as U+FFFD.
QString json_text(const QString &text);

// How a command ends: its exit code, the message (the whole sentence, on
// standard error for a failure), and for a failure the cause in few words
// and the library's code where it gave one.
struct cli_verdict
{
    cli_exit code = cli_exit::ok;
    QString message;
    QString reason;
    std::optional<int> library_code;
};

// One command's result: the exit code, and with --json the object that goes
// to standard output in one line. Every object has the same frame
// (docs/json.md): "schema", "command", "result", "exit_code", and
// "message" where there is one; a failure also "reason" and, where the
// library gave one, "library_code".
class cli_result
{
public:
    explicit cli_result(const cli_request &req);

    QJsonObject &object() { return obj_; }
    // The cause of a failure in few words (the system's or the library's,
    // without what to do), and the library's code for it.
    void set_reason(const QString &reason);
    void set_library_code(int code);
    // The message has been written already (the window's own words).
    void message_said() { said_ = true; }

    // Ends the command: a failure's message on standard error, and with
    // --json the object on standard output. Returns the exit status.
    int end(cli_exit code, const QString &message = {});
    // The same for a verdict: its reason and library code, then end().
    int end(const cli_verdict &verdict);

private:
    bool json_;
    bool said_ = false;
    QJsonObject obj_;
};

// Prepares the process before anything else runs (main): any of the
// descriptors 0 to 2 that is closed is opened on the null device, so that no
// file the program opens becomes standard error; SIGPIPE is ignored, so that
// a closed pipe makes writes fail instead of ending the program; standard
// output is unbuffered, so that a failed line is dropped, not kept to fail
// again.
void prepare_cli_process();

// Whether standard output was closed when the program started: then every
// line of the result is lost.
bool stdout_was_closed();

// An interrupt held during the upgrade call (take_held_interrupt()), to end
// the program with once the result is out.
void cli_hold_interrupt(int held);

// A line of --record could not be written (the message has been said):
// cli_finish() then ends a command that succeeded with write_error.
void cli_record_lost();

// Ends a run whose output began when diag_count(stdout) was `begin`: when
// lines of the result were lost, "write error" on standard error and, where
// the command succeeded, the status write_error (so too after
// cli_record_lost()); then a held interrupt ends
// the process as it would have, had it not been held (status 130, 143, …).
// Returns the status.
int cli_finish(int status, const diag_stream_count &begin);
