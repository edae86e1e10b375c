#include "diag.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "file_name.h"
#include "platform/console.h"

volatile std::sig_atomic_t diag_redraw_open = 0;

namespace {

// Lines from several threads stay whole, and a redrawn line ends before the
// next line.
std::mutex write_mutex;
diag_stream_count counts[2]; // stdout, stderr
bool escape_controls = false;

diag_stream_count &count_of(std::FILE *stream)
{
    return counts[stream == stdout ? 0 : 1];
}

// Text without a line end: UTF-16 to a Windows console, UTF-8 bytes
// elsewhere.
void write_text(std::FILE *stream, const QString &text)
{
    if (console_write_text(stream, text))
        return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void end_redraw_locked()
{
    if (diag_redraw_open == 0)
        return;
    diag_redraw_open = 0;
    write_text(stderr, QStringLiteral("\n"));
}

void write_line(std::FILE *stream, const QString &text)
{
    std::lock_guard<std::mutex> lock(write_mutex);
    end_redraw_locked();
    const QString shown = escape_controls ? diag_printable(text) : text;
    diag_stream_count &count = count_of(stream);
    ++count.written;
    if (console_write_line(stream, shown))
        return;
    QByteArray line = shown.toUtf8();
    line.append('\n');
    // One write per line keeps lines whole when several threads write.
    errno = 0;
    const bool whole = std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream)
                           == static_cast<size_t>(line.size())
                       && std::fflush(stream) == 0;
    if (!whole) {
        ++count.lost;
        count.error = errno != 0 ? errno : EIO;
        std::clearerr(stream);
    }
}

bool &lines_to_stderr()
{
    static bool to_stderr = false;
    return to_stderr;
}

bool &lines_quiet()
{
    static bool quiet = false;
    return quiet;
}

std::mutex capture_mutex;
diag_capture *capture = nullptr;

} // namespace

diag_stream_count diag_count(std::FILE *stream)
{
    std::lock_guard<std::mutex> lock(write_mutex);
    return count_of(stream);
}

void diag_escape_controls(bool escape)
{
    std::lock_guard<std::mutex> lock(write_mutex);
    escape_controls = escape;
}

QString diag_printable(const QString &text)
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        int byte = kept_byte(c);
        if (byte >= 0 && i > 0 && QChar::isHighSurrogate(text.at(i - 1).unicode()))
            byte = -1; // the second half of a pair
        if (byte < 0 && (c < 0x20 || (c >= 0x7f && c <= 0x9f)))
            byte = c;
        if (byte < 0) {
            out += QChar(c);
            continue;
        }
        out += QStringLiteral("\\x");
        out += QLatin1Char(digits[byte >> 4]);
        out += QLatin1Char(digits[byte & 0x0f]);
    }
    return out;
}

void diag_redraw(const QString &text)
{
    std::lock_guard<std::mutex> lock(write_mutex);
    write_text(stderr, QStringLiteral("\r") + text);
    diag_redraw_open = 1;
}

void diag_end_redraw()
{
    std::lock_guard<std::mutex> lock(write_mutex);
    end_redraw_locked();
}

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

void diag_lines_quiet(bool quiet)
{
    lines_quiet() = quiet;
}

void diag_line(const QStringList &parts)
{
    const QString line = parts.join(QLatin1Char(' '));
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (capture != nullptr) {
            capture->take(line);
            return;
        }
    }
    if (lines_quiet())
        return;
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
