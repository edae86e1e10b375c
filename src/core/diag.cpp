/*
 * Builds diagnostic and result lines and sends them to a console, a stream or a live capture.
 * diag_line looks for a capture first and writes only when there is none; result_line and
 * diag_error_line go straight to write_line. The capture pointer and the captured lines share one
 * mutex, while the stream choice is a plain bool without a lock, to be set before other threads
 * write.
 */
#include "diag.h"

#include <cstdio>
#include <mutex>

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

std::mutex capture_mutex;
diag_capture *capture = nullptr;

} // namespace

diag_capture::diag_capture()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    capture = this;
}

diag_capture::~diag_capture()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    capture = nullptr;
}

QStringList diag_capture::lines() const
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    return lines_;
}

// Takes no lock: diag_line calls it with capture_mutex held, and locking that mutex again would
// deadlock.
void diag_capture::take(const QString &line)
{
    lines_.append(line);
}

void diag_lines_to_stderr(bool to_stderr)
{
    lines_to_stderr() = to_stderr;
}

void diag_line(const QStringList &parts)
{
    const QString line = parts.join(QLatin1Char(' '));
    {
        // Held until take returns, so the capture cannot be destroyed between the test and the
        // call.
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (capture != nullptr) {
            capture->take(line);
            return;
        }
    }
    write_line(lines_to_stderr() ? stderr : stdout, line);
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
        // Unsigned, since a negative char would index digits out of range; the byte 0xe4 becomes
        // \xe4.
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
