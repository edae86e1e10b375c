#include "upgrade_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <sddl.h>

#include "win_error.h"
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>
#endif

namespace {

constexpr char lock_file_name[] = "orv_upgrade_tool.lock";

// Tries at taking the lock: between this process's open and its lock the
// file at the path may be swapped (by its owner, an administrator, a clean-up
// of the folder), so that the file locked is no longer the one at the path;
// then the path is opened anew. On Windows the system may also take a moment
// to let go of the lock of a process that ended.
constexpr int attempts = 10;

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString holder_text(const lock_holder &h, const QString &where)
{
    if (h.pid <= 0)
        return QStringLiteral("another upgrade is running: the lock %1 is held by a process that cannot be named here")
            .arg(where);
    const auto known = [](const QString &s) { return s.isEmpty() ? QStringLiteral("?") : s; };
    return QStringLiteral("another upgrade is running: process %1 (%2) of user %3 on host %4 holds the lock %5")
        .arg(h.pid)
        .arg(known(h.program), known(h.user), known(h.host), where);
}

// What stands at the lock's path instead of a file: it is neither followed
// nor removed, and the refusal says so.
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

QString folder_missing(const QString &folder)
{
    return QStringLiteral("the lock folder %1 is missing: it is the system's folder for the locks of all users; "
                          "make it (as an administrator, open to every user), or set ORV_LOCK_DIR to a folder "
                          "that every user of the tool shares")
        .arg(native(folder));
}

QString cannot_make_here(const QString &where, const QString &folder)
{
    return QStringLiteral("cannot make the lock %1: permission denied: this user may not make files in the folder "
                          "%2; an administrator may make the file once, open to every user")
        .arg(where, native(folder));
}

QString cannot_make(const QString &where, const QString &why)
{
    return QStringLiteral("cannot make the lock %1: %2").arg(where, why);
}

QString this_host()
{
    return QSysInfo::machineHostName();
}

} // namespace

QString upgrade_lock::folder()
{
    const QString chosen = qEnvironmentVariable("ORV_LOCK_DIR");
    if (!chosen.isEmpty())
        return chosen;
#ifdef _WIN32
    // The folder of all users' application data; Windows sets both.
    for (const char *var : {"ProgramData", "ALLUSERSPROFILE"}) {
        const QString f = qEnvironmentVariable(var);
        if (!f.isEmpty())
            return QDir::fromNativeSeparators(f);
    }
    return QString();
#else
    return QStringLiteral("/run/lock");
#endif
}

QString upgrade_lock::path()
{
    const QString f = folder();
    return f.isEmpty() ? QString() : QDir(f).filePath(QLatin1String(lock_file_name));
}

upgrade_lock::upgrade_lock() : upgrade_lock(path()) {}

#ifdef _WIN32

namespace {

// Up to this much of a lock file is read for its holder's name.
constexpr DWORD content_limit = 512;

std::wstring wide(const QString &s)
{
    return s.toStdWString();
}

QString user_name()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    if (GetUserNameW(name, &size))
        return QString::fromWCharArray(name);
    return qEnvironmentVariable("USERNAME");
}

// What the lock file says while this process holds it.
QByteArray holder_content()
{
    auto line = [](const QString &text) {
        QByteArray bytes = text.toUtf8();
        bytes.replace('\n', ' ');
        return bytes + '\n';
    };
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + line(QCoreApplication::applicationName())
           + line(this_host()) + line(user_name());
}

QByteArray read_content(HANDLE h)
{
    QByteArray content(int(content_limit), '\0');
    OVERLAPPED from = {};
    DWORD got = 0;
    if (!ReadFile(h, content.data(), content_limit, &got, &from))
        got = 0;
    content.resize(int(got));
    return content;
}

// The holder its file names; none when it names no process that runs (the
// name of one that let go, or a file a holder could not write).
lock_holder holder_of(const QByteArray &content)
{
    const QList<QByteArray> lines = content.split('\n');
    bool ok = false;
    const qint64 pid = lines.size() >= 3 ? lines[0].toLongLong(&ok) : 0;
    if (!ok || pid <= 0)
        return {};
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (process != nullptr)
        CloseHandle(process);
    else if (GetLastError() == ERROR_INVALID_PARAMETER)
        return {}; // no such process
    lock_holder h;
    h.pid = pid;
    h.program = QString::fromUtf8(lines[1]).trimmed();
    h.host = QString::fromUtf8(lines[2]).trimmed();
    if (lines.size() >= 4)
        h.user = QString::fromUtf8(lines[3]).trimmed();
    return h;
}

// The byte locked: far beyond the content, which others read while it is held.
OVERLAPPED lock_range()
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1;
    return at;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y)
           && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh
           && x.nFileIndexLow == y.nFileIndexLow;
}

// Whether the file open as `h` is still the one at `name`.
bool still_at(HANDLE h, const std::wstring &name)
{
    const HANDLE now = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file(h, now);
    CloseHandle(now);
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending)
        return false;
    return same;
}

// Opens the lock file at `name`, open to every other opener so that a
// refused instance can read who holds it; a link is opened itself, not what
// it points to. An existing file for reading and writing, else for reading
// (LockFileEx needs either; the holder's name is then not written); else,
// when `create`, a new one that every user may read and write but not
// remove.
HANDLE open_lock_file(const std::wstring &name, bool create, bool &writable, DWORD &error)
{
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    for (int round = 0; round < 2; ++round) {
        writable = true;
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
            writable = false;
            h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
            error = GetLastError();
        }
        if (h != INVALID_HANDLE_VALUE || error != ERROR_FILE_NOT_FOUND || !create)
            return h;
        writable = true;
        // Everyone may read and write it (the holder's name), nobody else
        // remove it or change who may.
        PSECURITY_DESCRIPTOR sd = nullptr;
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FRFW;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                 SDDL_REVISION_1, &sd, nullptr))
            sa.lpSecurityDescriptor = sd;
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, &sa, CREATE_NEW, flags, nullptr);
        error = GetLastError();
        if (sd != nullptr)
            LocalFree(sd);
        if (h != INVALID_HANDLE_VALUE || error != ERROR_FILE_EXISTS)
            return h;
    }
    return INVALID_HANDLE_VALUE;
}

// Why the lock's path could not be opened: what stands there instead of a
// file, or the system's reason.
QString open_refusal(DWORD error, const std::wstring &name, const QString &where, const QString &folder)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return not_a_file(where, standing::link);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return not_a_file(where, standing::folder);
    if (error == ERROR_ACCESS_DENIED)
        return attributes == INVALID_FILE_ATTRIBUTES
                   ? cannot_make_here(where, folder)
                   : QStringLiteral("cannot open the lock %1: permission denied: an administrator may remove it")
                         .arg(where);
    return cannot_make(where, windows_error_text(error));
}

// Why an opened file is no lock file, or empty.
QString handle_refusal(HANDLE h, const QString &where)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return not_a_file(where, standing::other);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return not_a_file(where, standing::link);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return not_a_file(where, standing::folder);
    return QString();
}

QString folder_refusal(const QString &folder)
{
    if (folder.isEmpty())
        return QStringLiteral("there is no folder for the machine's lock: neither %ProgramData% nor %ALLUSERSPROFILE% "
                              "is set; set ORV_LOCK_DIR to a folder that every user of the tool shares");
    const DWORD attributes = GetFileAttributesW(wide(native(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return folder_missing(folder);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("the lock folder %1 is not a folder").arg(native(folder));
    return QString();
}

} // namespace

upgrade_lock::upgrade_lock(const QString &file, const std::function<void()> &between_open_and_lock)
{
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    refusal_ = folder_refusal(file.isEmpty() ? QString() : dir);
    if (!refusal_.isEmpty())
        return;
    const std::wstring name = wide(where);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool last = attempt == attempts - 1;
        if (attempt > 0)
            Sleep(10);
        bool writable = false;
        DWORD error = 0;
        const HANDLE h = open_lock_file(name, true, writable, error);
        if (h == INVALID_HANDLE_VALUE) {
            // A file opened without sharing (a scanner, for a moment), or one
            // whose removal is pending (refused as ERROR_ACCESS_DENIED): tried
            // again.
            if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && !last)
                continue;
            refusal_ = open_refusal(error, name, where, dir);
            return;
        }
        if (const QString r = handle_refusal(h, where); !r.isEmpty()) {
            CloseHandle(h);
            refusal_ = r;
            return;
        }
        if (between_open_and_lock)
            between_open_and_lock();
        OVERLAPPED at = lock_range();
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            error = GetLastError();
            if (error == ERROR_LOCK_VIOLATION && !last) {
                CloseHandle(h);
                continue;
            }
            if (error == ERROR_LOCK_VIOLATION) {
                state_ = state::busy;
                holder_ = holder_of(read_content(h));
                refusal_ = holder_text(holder_, where);
            } else {
                refusal_ = cannot_make(where, windows_error_text(error));
            }
            CloseHandle(h);
            return;
        }
        // The lock is on the file at the path, not on one removed or
        // renamed between this open and this lock.
        if (!still_at(h, name)) {
            at = lock_range();
            UnlockFileEx(h, 0, 1, 0, &at);
            CloseHandle(h);
            continue;
        }
        // Whatever the file held before goes; a failed write leaves the lock
        // held all the same.
        if (writable) {
            const QByteArray content = holder_content();
            LARGE_INTEGER start = {};
            DWORD written = 0;
            if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h))
                WriteFile(h, content.constData(), DWORD(content.size()), &written, nullptr);
        }
        file_ = reinterpret_cast<qintptr>(h);
        writable_ = writable;
        state_ = state::held;
        refusal_.clear();
        return;
    }
    state_ = state::busy;
    refusal_ = holder_text({}, where);
}

upgrade_lock::~upgrade_lock()
{
    if (state_ != state::held)
        return;
    const auto h = reinterpret_cast<HANDLE>(file_);
    // The name goes while the lock is still held, so that it never names a
    // process that let go; the file stays for the next holder.
    if (writable_) {
        LARGE_INTEGER start = {};
        if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
            SetEndOfFile(h);
    }
    OVERLAPPED at = lock_range();
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

upgrade_lock::report upgrade_lock::look(const QString &file)
{
    report r;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    r.what = report::state::unusable;
    r.text = folder_refusal(file.isEmpty() ? QString() : dir);
    if (!r.text.isEmpty())
        return r;
    const std::wstring name = wide(where);
    bool writable = false;
    DWORD error = 0;
    const HANDLE h = open_lock_file(name, false, writable, error);
    if (h == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND) {
            r.what = report::state::free;
            r.text.clear();
            return r;
        }
        r.exists = error != ERROR_PATH_NOT_FOUND;
        r.text = open_refusal(error, name, where, dir);
        return r;
    }
    r.exists = true;
    r.text = handle_refusal(h, where);
    if (r.text.isEmpty()) {
        // A shared lock for a moment: an upgrade that starts meanwhile tries
        // again (see attempts).
        OVERLAPPED at = lock_range();
        if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            at = lock_range();
            UnlockFileEx(h, 0, 1, 0, &at);
            r.what = report::state::free;
        } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
            r.what = report::state::busy;
            r.holder = holder_of(read_content(h));
            r.text = holder_text(r.holder, where);
        } else {
            r.text = cannot_make(where, windows_error_text(GetLastError()));
        }
    }
    CloseHandle(h);
    return r;
}

#else

namespace {

QString system_words(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString user_of(uid_t uid)
{
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return QString::fromLocal8Bit(found->pw_name);
    return QStringLiteral("uid %1").arg(uid);
}

QString mode_text(mode_t mode)
{
    return QStringLiteral("%1").arg(uint(mode & 07777), 4, 8, QLatin1Char('0'));
}

QByteArray read_small(const QByteArray &path)
{
    QByteArray out;
    if (std::FILE *f = std::fopen(path.constData(), "re")) {
        char buf[512];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        out = QByteArray(buf, int(n));
        std::fclose(f);
    }
    return out;
}

// The process `pid`, as /proc shows it: its program (the name it was
// started by) and its user.
lock_holder process(qint64 pid)
{
    lock_holder h;
    h.pid = pid;
    h.host = this_host();
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    const QByteArray cmdline = read_small(dir + "/cmdline");
    const QByteArray first = cmdline.left(cmdline.indexOf('\0'));
    if (!first.isEmpty())
        h.program = QFileInfo(QFile::decodeName(first)).fileName();
    if (h.program.isEmpty())
        h.program = QString::fromLocal8Bit(read_small(dir + "/comm")).trimmed();
    struct stat st;
    if (::stat(dir.constData(), &st) == 0)
        h.user = user_of(st.st_uid);
    return h;
}

// Who holds the flock() of the file `st` describes, from the kernel's table
// of locks. A lock that waits ("->") holds nothing. The device is matched
// where it can be (a file system layered over another may report other
// device numbers than the table): an entry of the same inode is taken when
// no entry has both.
enum class table { unreadable, no_entry, entry };

table kernel_holder(const struct stat &st, lock_holder &holder)
{
    holder = {};
    std::FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return table::unreadable;
    bool exact = false, found = false;
    long pid = 0;
    char line[256];
    while (std::fgets(line, sizeof line, locks)) {
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        long p = 0;
        unsigned int maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &p, &maj, &min, &ino) != 7
            || std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0 || ino != st.st_ino)
            continue;
        const bool same_device = maj == major(st.st_dev) && min == minor(st.st_dev);
        if (!found || (same_device && !exact)) {
            pid = p;
            exact = same_device;
            found = true;
        }
    }
    std::fclose(locks);
    if (!found)
        return table::no_entry;
    // 0: a holder in a process namespace that this one does not see.
    if (pid > 0)
        holder = process(pid);
    return table::entry;
}

// Whether another process holds the lock of the open file `fd`, and who:
// from the kernel's table; only where it cannot be read, by a shared lock
// for a moment (an upgrade that tries meanwhile would be refused).
bool held_elsewhere(int fd, const struct stat &st, lock_holder &holder)
{
    switch (kernel_holder(st, holder)) {
    case table::entry:
        return true;
    case table::no_entry:
        return false;
    case table::unreadable:
        break;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Why `folder` may not hold the machine's lock, or empty: it must be a
// folder that no user but root and this one may swap a file in: owned by one
// of them, and sticky where others may write it.
QString folder_refusal(const QString &folder)
{
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
        if (errno == ENOENT)
            return folder_missing(folder);
        return QStringLiteral("cannot use the lock folder %1: %2").arg(native(folder), system_words(errno));
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("the lock folder %1 is not a folder").arg(native(folder));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("the lock folder %1 belongs to user %2, who could swap the lock of all users: the lock "
                              "needs a folder of root's, such as /run/lock (ORV_LOCK_DIR names another)")
            .arg(native(folder), user_of(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("the lock folder %1 may be written by other users without the sticky bit (mode %2), so "
                              "any of them could swap the lock: give it the sticky bit (chmod +t, as /run/lock has it)")
            .arg(native(folder), mode_text(st.st_mode));
    return QString();
}

// Opens the lock file for locking, never through a link (O_NOFOLLOW: a link,
// dangling or not, fails with ELOOP and nothing is made where it points) and
// never waiting for the other end of a FIFO. An existing file read-only: the
// lock needs no write access, and in a sticky folder an O_CREAT open of
// another user's file may be refused (fs.protected_regular). Else, when
// `create`, a new file that every user may open (0444, whatever the umask).
int open_lock_file(const QByteArray &name, bool create, int &error)
{
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(name.constData(), flags);
        error = errno;
        if (fd >= 0 || error != ENOENT || !create)
            return fd;
        fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0444);
        error = errno;
        if (fd >= 0) {
            ::fchmod(fd, 0444);
            return fd;
        }
        if (error != EEXIST)
            return -1;
    }
    return -1;
}

// Why the lock's path could not be opened: what stands there instead of a
// file, or the system's reason.
QString open_refusal(int error, const QByteArray &name, const QString &where, const QString &folder)
{
    struct stat there;
    const bool exists = ::lstat(name.constData(), &there) == 0;
    if (exists) {
        if (S_ISLNK(there.st_mode))
            return not_a_file(where, standing::link);
        if (S_ISDIR(there.st_mode))
            return not_a_file(where, standing::folder);
        if (!S_ISREG(there.st_mode))
            return not_a_file(where, standing::other);
    }
    if (error == EACCES || error == EPERM) {
        if (!exists)
            return cannot_make_here(where, folder);
        return QStringLiteral("cannot open the lock %1: permission denied: it belongs to user %2 (mode %3), who or "
                              "an administrator may remove it; the tool makes it open to every user")
            .arg(where, user_of(there.st_uid), mode_text(there.st_mode));
    }
    return cannot_make(where, system_words(error));
}

// Why an opened file is no lock file, or empty.
QString opened_refusal(const struct stat &st, const QString &where)
{
    if (S_ISDIR(st.st_mode))
        return not_a_file(where, standing::folder);
    if (!S_ISREG(st.st_mode))
        return not_a_file(where, standing::other);
    return QString();
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

upgrade_lock::upgrade_lock(const QString &file, const std::function<void()> &between_open_and_lock)
{
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    refusal_ = folder_refusal(dir);
    if (!refusal_.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(file);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int error = 0;
        const int fd = open_lock_file(name, true, error);
        if (fd < 0) {
            refusal_ = open_refusal(error, name, where, dir);
            return;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            refusal_ = cannot_make(where, system_words(errno));
            ::close(fd);
            return;
        }
        if (const QString r = opened_refusal(opened, where); !r.isEmpty()) {
            refusal_ = r;
            ::close(fd);
            return;
        }
        if (between_open_and_lock)
            between_open_and_lock();
        int r;
        do
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno == EWOULDBLOCK) {
                state_ = state::busy;
                kernel_holder(opened, holder_);
                refusal_ = holder_text(holder_, where);
            } else {
                refusal_ = QStringLiteral("cannot lock %1: %2").arg(where, system_words(errno));
            }
            ::close(fd);
            return;
        }
        // The lock is on the file at the path, not on one removed or renamed
        // between this open and this lock.
        struct stat now;
        if (::lstat(name.constData(), &now) != 0 || !same_file(now, opened)) {
            ::close(fd);
            continue;
        }
        file_ = fd;
        state_ = state::held;
        refusal_.clear();
        return;
    }
    state_ = state::busy;
    refusal_ = holder_text({}, where);
}

upgrade_lock::~upgrade_lock()
{
    // The lock goes with the descriptor; the file stays for the next holder.
    if (state_ == state::held)
        ::close(static_cast<int>(file_));
}

upgrade_lock::report upgrade_lock::look(const QString &file)
{
    report r;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    r.what = report::state::unusable;
    r.text = folder_refusal(dir);
    if (!r.text.isEmpty())
        return r;
    const QByteArray name = QFile::encodeName(file);
    int error = 0;
    const int fd = open_lock_file(name, false, error);
    if (fd < 0) {
        if (error == ENOENT) {
            r.text = ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0 ? QString()
                                                                                    : cannot_make_here(where, dir);
            r.what = r.text.isEmpty() ? report::state::free : report::state::unusable;
            return r;
        }
        r.exists = true;
        r.text = open_refusal(error, name, where, dir);
        return r;
    }
    r.exists = true;
    struct stat opened;
    if (::fstat(fd, &opened) != 0)
        r.text = cannot_make(where, system_words(errno));
    else
        r.text = opened_refusal(opened, where);
    if (r.text.isEmpty()) {
        if (held_elsewhere(fd, opened, r.holder)) {
            r.what = report::state::busy;
            r.text = holder_text(r.holder, where);
        } else {
            r.what = report::state::free;
        }
    }
    ::close(fd);
    return r;
}

#endif
