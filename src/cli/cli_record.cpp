#include "cli_record.h"

#include <QDateTime>
#include <QDir>
#include <QSysInfo>

#include "file_name.h"

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

QJsonObject record_frame(const QDateTime &started)
{
    QJsonObject o;
    o[QStringLiteral("time")] = started.toUTC().toString(Qt::ISODateWithMs);
    o[QStringLiteral("version")] = QLatin1String(ORV_PROJECT_VERSION);
    o[QStringLiteral("host")] = QSysInfo::machineHostName();
    o[QStringLiteral("user")] = record_user();
    return o;
}

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "win_error.h"

QString record_user()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    if (GetUserNameW(name, &size) && size > 0)
        return QString::fromWCharArray(name, static_cast<int>(size) - 1);
    return qEnvironmentVariable("USERNAME");
}

record_file::record_file(const QString &path) : path_(path)
{
    // Append access alone: every write goes to the end of the file, as one.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                 FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = windows_error_text(GetLastError()).trimmed();
        return;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error_ = QStringLiteral("is not a regular file");
        return;
    }
    handle_ = reinterpret_cast<qintptr>(h);
}

record_file::~record_file()
{
    if (is_open())
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool record_file::is_open() const
{
    return handle_ != -1;
}

bool record_file::append(const QByteArray &line)
{
    const QByteArray whole = line + '\n';
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), whole.constData(), static_cast<DWORD>(whole.size()), &written,
                   nullptr)) {
        error_ = windows_error_text(GetLastError()).trimmed();
        return false;
    }
    if (written != static_cast<DWORD>(whole.size())) {
        error_ = QStringLiteral("only %1 of %2 bytes were written").arg(written).arg(whole.size());
        return false;
    }
    return true;
}

#else

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

QString record_user()
{
    std::vector<char> buf(16384);
    struct passwd pw = {};
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(geteuid());
}

record_file::record_file(const QString &path) : path_(path)
{
    // Without waiting: a FIFO would wait for a reader.
    const int fd = ::open(file_name_bytes(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                          0666);
    if (fd < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = QStringLiteral("is not a regular file");
        return;
    }
    handle_ = fd;
}

record_file::~record_file()
{
    if (is_open())
        ::close(static_cast<int>(handle_));
}

bool record_file::is_open() const
{
    return handle_ >= 0;
}

bool record_file::append(const QByteArray &line)
{
    const QByteArray whole = line + '\n';
    ssize_t n = -1;
    do {
        n = ::write(static_cast<int>(handle_), whole.constData(), static_cast<size_t>(whole.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (n != whole.size()) {
        error_ = QStringLiteral("only %1 of %2 bytes were written").arg(n).arg(whole.size());
        return false;
    }
    return true;
}

#endif
