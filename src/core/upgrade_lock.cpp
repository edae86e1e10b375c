#include "upgrade_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The user's name for the lock file's name: letters, digits, '-', '_' and
// '.' as they are, anything else as its code in hex. Without a name in the
// environment, the id of the owner of the home folder.
QString user_part()
{
    QString name;
    for (const char *var : {"USER", "LOGNAME", "USERNAME"}) {
        name = qEnvironmentVariable(var);
        if (!name.isEmpty())
            break;
    }
    if (name.isEmpty()) {
        const uint owner = QFileInfo(QDir::homePath()).ownerId();
        name = owner == uint(-2) ? QStringLiteral("unknown") : QStringLiteral("uid%1").arg(owner);
    }
    QString out;
    for (const QChar c : name) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_')
            || c == QLatin1Char('.'))
            out += c;
        else
            out += QStringLiteral("%%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
}

// Where the lock lies. A folder only its user may enter where the system
// gives one (XDG_RUNTIME_DIR on Linux): in a temporary folder that all users
// share, anybody could make a file of that name first and keep the user's
// upgrades out. Windows' temporary folder is the user's own.
QString lock_folder()
{
#ifdef Q_OS_WIN
    return QDir::tempPath();
#else
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
#endif
}

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Tries at taking the lock. Between this process's open and its lock,
// another may let go of the lock and remove the file, so the file locked is
// no longer the one at the path: then the path is opened anew. On Windows a
// file whose removal is pending cannot be opened for a moment either.
constexpr int attempts = 10;
// The most of a lock file read for the refusal.
constexpr int content_limit = 512;

// What the lock file says while this process holds it.
QByteArray holder_content()
{
    auto line = [](const QString &text) {
        QByteArray bytes = text.toUtf8();
        bytes.replace('\n', ' ');
        return bytes + '\n';
    };
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n'
           + line(QCoreApplication::applicationName()) + line(QSysInfo::machineHostName());
}

// The refusal for a lock another process holds, from what its file says; a
// file that names no process (being written, or an older version's) gives
// no name.
QString held_by(const QByteArray &content, const QString &where)
{
    const QList<QByteArray> lines = content.split('\n');
    bool ok = false;
    const qint64 pid = lines.size() >= 3 ? lines[0].toLongLong(&ok) : 0;
    if (!ok || pid <= 0)
        return QStringLiteral("another upgrade is running: the lock %1 is held").arg(where);
    const QString app = QString::fromUtf8(lines[1]).trimmed();
    const QString host = QString::fromUtf8(lines[2]).trimmed();
    return QStringLiteral("another upgrade is running: process %1 (%2) on host %3 holds the lock %4")
        .arg(pid)
        .arg(app.isEmpty() ? QStringLiteral("?") : app, host.isEmpty() ? QStringLiteral("?") : host, where);
}

// What the user (or another program) put at the lock's path instead of a
// file: it is neither followed nor removed, and the refusal says so.
enum class standing { folder, link, other };

QString not_a_file(const QString &where, standing what)
{
    switch (what) {
    case standing::folder:
        return QStringLiteral("the lock %1 is a folder, not a file: remove it").arg(where);
    case standing::link:
        return QStringLiteral("the lock %1 is a symbolic link, not a file: remove it").arg(where);
    case standing::other:
        break;
    }
    return QStringLiteral("the lock %1 is not a regular file: remove it").arg(where);
}

QString permission_denied(const QString &where)
{
    return QStringLiteral("cannot make the lock %1: permission denied").arg(where);
}

QString cannot_make(const QString &where)
{
    return QStringLiteral("cannot make the lock %1").arg(where);
}

} // namespace

QString upgrade_lock::path()
{
    return QDir(lock_folder()).filePath(QStringLiteral("orv_upgrade_tool-%1.lock").arg(user_part()));
}

#ifdef _WIN32

namespace {

// Up to content_limit bytes from the start of the open file.
QByteArray read_content(HANDLE h)
{
    QByteArray content(content_limit, '\0');
    OVERLAPPED from = {};
    DWORD got = 0;
    if (!ReadFile(h, content.data(), DWORD(content.size()), &got, &from))
        got = 0;
    content.resize(int(got));
    return content;
}

// The same from a file another process keeps open (an older version of the
// tool holds its lock file so, without letting others write).
QByteArray read_content(const wchar_t *name)
{
    const HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return QByteArray();
    const QByteArray content = read_content(h);
    CloseHandle(h);
    return content;
}

// The byte locked: far beyond the content, which others read while it is held.
OVERLAPPED lock_range()
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1;
    return at;
}

} // namespace

upgrade_lock::upgrade_lock()
{
    const QString where = native(path());
    const auto *name = reinterpret_cast<const wchar_t *>(where.utf16());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool last = attempt == attempts - 1;
        if (attempt > 0)
            Sleep(10);
        // Open to every other opener, so that a refused instance can read who
        // holds it; a link is opened itself, not what it points to.
        const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            const DWORD attributes = GetFileAttributesW(name);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                refusal_ = not_a_file(where, standing::link);
                return;
            }
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                refusal_ = not_a_file(where, standing::folder);
                return;
            }
            // A file opened without sharing (an older version of the tool
            // holding it, or a scanner for a moment), or one whose removal is
            // pending (also refused as ERROR_ACCESS_DENIED): tried again.
            if (error == ERROR_SHARING_VIOLATION) {
                if (last)
                    refusal_ = held_by(read_content(name), where);
                else
                    continue;
            } else if (error == ERROR_ACCESS_DENIED) {
                if (last)
                    refusal_ = permission_denied(where);
                else
                    continue;
            } else {
                refusal_ = cannot_make(where);
            }
            return;
        }
        BY_HANDLE_FILE_INFORMATION info;
        QString refusal;
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
            refusal = not_a_file(where, standing::other);
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            refusal = not_a_file(where, standing::link);
        else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            refusal = not_a_file(where, standing::folder);
        if (!refusal.isEmpty()) {
            CloseHandle(h);
            refusal_ = refusal;
            return;
        }
        OVERLAPPED at = lock_range();
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            const DWORD error = GetLastError();
            // The system may take a moment to let go of the lock of a
            // process that ended.
            if (error == ERROR_LOCK_VIOLATION && !last) {
                CloseHandle(h);
                continue;
            }
            refusal_ = error == ERROR_LOCK_VIOLATION ? held_by(read_content(h), where) : cannot_make(where);
            CloseHandle(h);
            return;
        }
        // A file the last holder removed as it let go, still open here.
        FILE_STANDARD_INFO standard;
        if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)
            && standard.DeletePending) {
            at = lock_range();
            UnlockFileEx(h, 0, 1, 0, &at);
            CloseHandle(h);
            continue;
        }
        // Whatever the file held before goes; only the name of its holder is
        // read from it, and a failed write leaves the lock held all the same.
        const QByteArray content = holder_content();
        LARGE_INTEGER start = {};
        DWORD written = 0;
        if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h))
            WriteFile(h, content.constData(), DWORD(content.size()), &written, nullptr);
        file_ = reinterpret_cast<qintptr>(h);
        held_ = true;
        return;
    }
    refusal_ = held_by(QByteArray(), where);
}

upgrade_lock::~upgrade_lock()
{
    if (!held_)
        return;
    const auto h = reinterpret_cast<HANDLE>(file_);
    // Marked for removal while still held; it goes with the close. An
    // instance that opened it before and locks it once let go finds its
    // removal pending and opens anew.
    FILE_DISPOSITION_INFO gone = {TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    OVERLAPPED at = lock_range();
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

#else

namespace {

// Up to content_limit bytes from the start of the open file.
QByteArray read_content(int fd)
{
    QByteArray content(content_limit, '\0');
    const ssize_t got = ::pread(fd, content.data(), size_t(content.size()), 0);
    content.resize(got > 0 ? int(got) : 0);
    return content;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why the lock's path could not be opened: what stands there instead of a
// file, or the system's reason.
QString open_refusal(int error, const QByteArray &name, const QString &where)
{
    struct stat there;
    if (::lstat(name.constData(), &there) == 0) {
        if (S_ISLNK(there.st_mode))
            return not_a_file(where, standing::link);
        if (S_ISDIR(there.st_mode))
            return not_a_file(where, standing::folder);
        if (!S_ISREG(there.st_mode))
            return not_a_file(where, standing::other);
    }
    if (error == EACCES || error == EPERM)
        return permission_denied(where);
    return cannot_make(where);
}

} // namespace

upgrade_lock::upgrade_lock()
{
    const QString where = native(path());
    const QByteArray name = QFile::encodeName(path());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Never through a link (O_NOFOLLOW: a link, dangling or not, fails
        // with ELOOP and nothing is made where it points), and never waiting
        // for the other end of a FIFO.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0) {
            refusal_ = open_refusal(errno, name, where);
            return;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            refusal_ = not_a_file(where, standing::other);
            return;
        }
        int r;
        do
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            refusal_ = errno == EWOULDBLOCK ? held_by(read_content(fd), where) : cannot_make(where);
            ::close(fd);
            return;
        }
        // The lock is on the file at the path, not on one that the last
        // holder removed between this open and this lock.
        struct stat now;
        if (::lstat(name.constData(), &now) != 0 || !same_file(now, opened)) {
            ::close(fd);
            continue;
        }
        // Whatever the file held before goes; only the name of its holder is
        // read from it, and a failed write leaves the lock held all the same.
        const QByteArray content = holder_content();
        const bool written = ::ftruncate(fd, 0) == 0
                             && ::pwrite(fd, content.constData(), size_t(content.size()), 0) == ssize_t(content.size());
        Q_UNUSED(written)
        file_ = fd;
        locked_path_ = name;
        held_ = true;
        return;
    }
    refusal_ = held_by(QByteArray(), where);
}

upgrade_lock::~upgrade_lock()
{
    if (!held_)
        return;
    const int fd = static_cast<int>(file_);
    // Removed while still held, and only if the path still names this file;
    // an instance that opened it before finds it gone once it has the lock
    // (see the constructor).
    struct stat opened, now;
    if (::fstat(fd, &opened) == 0 && ::lstat(locked_path_.constData(), &now) == 0 && same_file(now, opened))
        ::unlink(locked_path_.constData());
    ::close(fd);
}

#endif
