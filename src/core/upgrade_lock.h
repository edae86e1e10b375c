#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// Who holds the lock: the process, its program, its user and the host.
struct lock_holder
{
    qint64 pid = 0; // 0: the holder cannot be named
    QString program;
    QString user;
    QString host;
};

// One upgrade at a time on this machine, whoever runs it: every instance of
// the window and of the command line, of every user, shares one lock file,
// held from the moment "升级" is pressed (or the command line's upgrade
// starts) until the library's upgrade call has returned. The device belongs
// to the machine, not to a user.
//
// Where it lies: $ORV_LOCK_DIR if set (the tests give each suite one of its
// own), else /run/lock on Linux (root's, mode 1777 with the sticky bit) and
// %ProgramData% on Windows; the file is orv_upgrade_tool.lock. A folder that
// another user owns, or that others may write without the sticky bit, is
// refused: there a user could swap the file. There is no fallback to another
// folder.
//
// The lock is the system's, on the open file: flock() on Linux (POSIX),
// LockFileEx on Windows on a byte beyond the file's end. The system drops it
// with the process however that ends, so a holder that is gone keeps nobody
// out, whatever its file holds, and however long an upgrade takes its lock is
// never taken for stale. The file is made once, so that every user may open
// it (mode 0444: flock needs no write access), and is never removed: removing
// it on letting go would race with the next holder's open.
//
// Naming the holder: on Linux the kernel's own table of locks (/proc/locks)
// gives the process that holds the file's lock, and /proc that process's
// program and user, so no user can forge the name. On Windows the holder
// writes its name into the file (pid, program, host, user), which every user
// may write; a name whose process is not running is not shown.
class upgrade_lock
{
public:
    enum class state {
        held,     // by this object
        busy,     // by another process: refusal() and holder() say who
        unusable, // the lock's folder or file cannot be used: refusal() says why and what to do
    };

    // Tries to take the machine's lock (path()), without waiting.
    upgrade_lock();
    // Tries to take the lock at `file`. `between_open_and_lock`, if given,
    // runs right after the file is opened and before it is locked, where
    // another process may let go of it and swap the file (the tests' seam).
    explicit upgrade_lock(const QString &file, const std::function<void()> &between_open_and_lock = {});
    ~upgrade_lock();
    upgrade_lock(const upgrade_lock &) = delete;
    upgrade_lock &operator=(const upgrade_lock &) = delete;

    state status() const { return state_; }
    bool held() const { return state_ == state::held; }
    // Why it is not held, for a diagnostic line: "another upgrade is
    // running: process 4242 (orv_upgrade_tool) of user alice on host pc1
    // holds the lock …", what stands at the lock's path instead of a file,
    // or why the lock's folder or file cannot be used, with what to do.
    const QString &refusal() const { return refusal_; }
    const lock_holder &holder() const { return holder_; }

    // The machine's lock file, and its folder.
    static QString path();
    static QString folder();

    // What an upgrade would find at `file` now, without taking the lock or
    // making the file (check).
    struct report
    {
        enum class state { free, busy, unusable };
        state what = state::free;
        bool exists = false; // the file is there (else an upgrade makes it)
        QString text;        // busy, unusable: the refusal an upgrade would give
        lock_holder holder;  // busy
    };
    static report look(const QString &file = path());

private:
    // The open lock file while held: a descriptor on Linux, a HANDLE on
    // Windows; -1 (INVALID_HANDLE_VALUE) otherwise.
    qintptr file_ = -1;
    bool writable_ = false; // Windows: the holder's name was written and goes at the end
    state state_ = state::unusable;
    QString refusal_;
    lock_holder holder_;
};
