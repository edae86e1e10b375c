#include "diag.h"

#include <cstdio>

#include "win_console.h"

namespace {

void write_line(std::FILE *stream, const QString &text)
{
    if (console_write_line(stream, text))
        return;
    QByteArray line = text.toUtf8();
    line.append('\n');
    // One write per line keeps lines whole when several threads write.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

bool &lines_to_stderr()
{
    static bool to_stderr = false;
    return to_stderr;
}

} // namespace

void diag_lines_to_stderr(bool to_stderr)
{
    lines_to_stderr() = to_stderr;
}

void diag_line(const QStringList &parts)
{
    write_line(lines_to_stderr() ? stderr : stdout, parts.join(QLatin1Char(' ')));
}

void result_line(const QString &text)
{
    write_line(stdout, text);
}

void diag_error_line(const QString &text)
{
    write_line(stderr, text);
}

QString diag_bytes(const char *data, int size)
{
    static const char digits[] = "0123456789abcdef";
    QString out = QStringLiteral("'");
    for (int i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == '\'' || byte == '\\') {
            out += QLatin1Char('\\');
            out += QLatin1Char(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += QLatin1Char(static_cast<char>(byte));
        } else {
            out += QStringLiteral("\\x");
            out += QLatin1Char(digits[byte >> 4]);
            out += QLatin1Char(digits[byte & 0x0f]);
        }
    }
    out += QLatin1Char('\'');
    return out;
}

QString diag_hex(unsigned long long value)
{
    return QString::number(value, 16);
}
