#include "platform/file_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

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

#include "platform/system_error.h"

using namespace lock_words;

QString system_lock_folder()
{
    return QStringLiteral("/run/lock");
}

namespace {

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
    h.host = QSysInfo::machineHostName();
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
        return QStringLiteral("cannot use the lock folder %1: %2").arg(native(folder), system_error_text(errno));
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
    return cannot_make(where, system_error_text(error));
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

file_lock_taken take_file_lock(const QString &file, const std::function<void()> &between_open_and_lock)
{
    file_lock_taken t;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    t.refusal = folder_refusal(dir);
    if (!t.refusal.isEmpty())
        return t;
    const QByteArray name = QFile::encodeName(file);
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        int error = 0;
        const int fd = open_lock_file(name, true, error);
        if (fd < 0) {
            t.refusal = open_refusal(error, name, where, dir);
            return t;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            t.refusal = cannot_make(where, system_error_text(errno));
            ::close(fd);
            return t;
        }
        if (const QString r = opened_refusal(opened, where); !r.isEmpty()) {
            t.refusal = r;
            ::close(fd);
            return t;
        }
        if (between_open_and_lock)
            between_open_and_lock();
        int r;
        do
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno == EWOULDBLOCK) {
                t.what = file_lock_taken::state::busy;
                kernel_holder(opened, t.holder);
                t.refusal = held_by(t.holder, where);
            } else {
                t.refusal = QStringLiteral("cannot lock %1: %2").arg(where, system_error_text(errno));
            }
            ::close(fd);
            return t;
        }
        // The lock is on the file at the path, not on one removed or renamed
        // between this open and this lock.
        struct stat now;
        if (::lstat(name.constData(), &now) != 0 || !same_file(now, opened)) {
            ::close(fd);
            continue;
        }
        t.file = fd;
        t.what = file_lock_taken::state::held;
        return t;
    }
    return lock_given_up(where);
}

void release_file_lock(const file_lock_taken &lock)
{
    // The lock goes with the descriptor; the file stays for the next holder.
    if (lock.what == file_lock_taken::state::held)
        ::close(static_cast<int>(lock.file));
}

file_lock_report look_at_file_lock(const QString &file)
{
    file_lock_report r;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    r.what = file_lock_report::state::unusable;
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
            r.what = r.text.isEmpty() ? file_lock_report::state::free : file_lock_report::state::unusable;
            return r;
        }
        r.exists = true;
        r.text = open_refusal(error, name, where, dir);
        return r;
    }
    r.exists = true;
    struct stat opened;
    if (::fstat(fd, &opened) != 0)
        r.text = cannot_make(where, system_error_text(errno));
    else
        r.text = opened_refusal(opened, where);
    if (r.text.isEmpty()) {
        if (held_elsewhere(fd, opened, r.holder)) {
            r.what = file_lock_report::state::busy;
            r.text = held_by(r.holder, where);
        } else {
            r.what = file_lock_report::state::free;
        }
    }
    ::close(fd);
    return r;
}

