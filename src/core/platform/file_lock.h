#pragma once

// The file lock: the system's lock on the open lock file of one upgrade at a
// time (upgrade_lock.h says what it is for and where it lies). flock() on
// POSIX; LockFileEx on Windows, on a byte beyond the file's end. The system
// drops it with the process however that ends.
//
// Naming the holder: on Linux the kernel's own table of locks (/proc/locks)
// gives the process that holds the file's lock, and /proc that process's
// program and user, so no user can forge the name. On Windows the holder
// writes its name into the file (pid, program, host, user), which every user
// may write; a name whose process is not running is not shown.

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

// What trying to take the lock came to.
struct file_lock_taken
{
    enum class state {
        held,     // by this process
        busy,     // by another process: `refusal` and `holder` say who
        unusable, // the lock's folder or file cannot be used: `refusal` says why and what to do
    };
    state what = state::unusable;
    // The open lock file while held: a descriptor on POSIX, a HANDLE on
    // Windows; -1 (INVALID_HANDLE_VALUE) otherwise.
    qintptr file = -1;
    bool writable = false; // Windows: the holder's name was written, and goes when it is let go
    QString refusal;
    lock_holder holder;
};

// Tries to take the lock at `file`, without waiting: the folder checked, the
// file made where it is missing (open to every user, never removed), opened
// without following a link or waiting for a FIFO, locked, and checked to be
// still the file at the path. `between_open_and_lock`, if given, runs right
// after the open and before the lock (the tests' seam).
file_lock_taken take_file_lock(const QString &file, const std::function<void()> &between_open_and_lock);

// Lets go of a lock take_file_lock() holds; the file stays for the next
// holder.
void release_file_lock(const file_lock_taken &lock);

// What taking the lock at `file` would find now, without taking it or making
// the file.
struct file_lock_report
{
    enum class state { free, busy, unusable };
    state what = state::free;
    bool exists = false; // the file is there (else an upgrade makes it)
    QString text;        // busy, unusable: the refusal an upgrade would give
    lock_holder holder;  // busy
};
file_lock_report look_at_file_lock(const QString &file);

// The system's folder for the locks of all users: /run/lock on Linux, the
// folder of all users' application data on Windows (%ProgramData%); empty
// where the system names none.
QString system_lock_folder();

// The lock not taken after lock_attempts tries, each of which found the file
// at the path swapped: taken for busy, by a holder that cannot be named.
file_lock_taken lock_given_up(const QString &where);

// The refusals both systems word alike.
namespace lock_words {
// "another upgrade is running: process 4242 (orv_upgrade_tool) of user alice
// on host pc1 holds the lock <where>", or one that cannot be named.
QString held_by(const lock_holder &h, const QString &where);
// What stands at the lock's path instead of a file: it is neither followed
// nor removed.
enum class standing { folder, link, other };
QString not_a_file(const QString &where, standing what);
QString folder_missing(const QString &folder);
QString cannot_make_here(const QString &where, const QString &folder);
QString cannot_make(const QString &where, const QString &why);
// The path as the system writes it.
QString native(const QString &path);
} // namespace lock_words

// Tries at taking the lock: between this process's open and its lock the
// file at the path may be swapped (by its owner, an administrator, a clean-up
// of the folder), so that the file locked is no longer the one at the path;
// then the path is opened anew. On Windows the system may also take a moment
// to let go of the lock of a process that ended.
constexpr int lock_attempts = 10;
