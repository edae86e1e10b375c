#include "cli_output.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_name.h"
#include "platform/console.h"

namespace {

int held_interrupt = 0;
bool stdout_closed = false;
bool record_lost = false;

} // namespace

void prepare_cli_process()
{
    stdout_closed = prepare_console_streams();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

bool stdout_was_closed()
{
    return stdout_closed;
}

void cli_say(const QString &text)
{
    diag_error_line(cli_program_name() + QStringLiteral(": ") + text);
}

QString json_text(const QString &text)
{
    QString out = text;
    for (int i = 0; i < out.size(); ++i)
        if (kept_byte(out.at(i).unicode()) >= 0 && !(i > 0 && out.at(i - 1).isHighSurrogate()))
            out[i] = QChar::ReplacementCharacter;
    return out;
}

cli_result::cli_result(const cli_request &req) : json_(req.json)
{
    obj_[QStringLiteral("schema")] = 1;
    obj_[QStringLiteral("command")] = req.command ? QJsonValue(QLatin1String(req.command->name)) : QJsonValue();
}

void cli_result::set_reason(const QString &reason)
{
    obj_[QStringLiteral("reason")] = json_text(reason);
}

void cli_result::set_library_code(int code)
{
    obj_[QStringLiteral("library_code")] = code;
}

int cli_result::end(cli_exit code, const QString &message)
{
    if (!message.isEmpty() && code != cli_exit::ok && !said_)
        cli_say(message);
    if (json_) {
        obj_[QStringLiteral("result")] = QLatin1String(cli_exit_of(code).name);
        obj_[QStringLiteral("exit_code")] = status(code);
        if (!message.isEmpty())
            obj_[QStringLiteral("message")] = json_text(message);
        result_line(QString::fromUtf8(QJsonDocument(obj_).toJson(QJsonDocument::Compact)));
    }
    return status(code);
}

int cli_result::end(const cli_verdict &verdict)
{
    if (!verdict.reason.isEmpty())
        set_reason(verdict.reason);
    if (verdict.library_code)
        set_library_code(*verdict.library_code);
    return end(verdict.code, verdict.message);
}

void cli_record_lost()
{
    record_lost = true;
}

void cli_hold_interrupt(int held)
{
    if (held != 0)
        held_interrupt = held;
}

int cli_finish(int code, const diag_stream_count &begin)
{
    const diag_stream_count now = diag_count(stdout);
    const int written = now.written - begin.written;
    int lost = now.lost - begin.lost;
    int error = now.error;
    if (stdout_was_closed() && written > 0) {
        lost = written;
        error = EBADF;
    }
    if (lost > 0) {
        cli_say(QStringLiteral("write error: %1 of the %2 lines of the result could not be written to standard "
                               "output: %3")
                    .arg(lost)
                    .arg(written)
                    .arg(QString::fromLocal8Bit(std::strerror(error))));
        if (code == status(cli_exit::ok))
            code = status(cli_exit::write_error);
    }
    if (record_lost && code == status(cli_exit::ok))
        code = status(cli_exit::write_error);
    record_lost = false;
    const int held = held_interrupt;
    held_interrupt = 0;
    reraise_interrupt(held);
    return code;
}
