#pragma once

#include <QString>

#include <functional>

#include "platform/file_lock.h"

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
// The lock is the system's, on the open file (platform/file_lock.h). The
// system drops it with the process however that ends, so a holder that is
// gone keeps nobody out, whatever its file holds, and however long an
// upgrade takes its lock is never taken for stale. The file is made once, so
// that every user may open it (mode 0444: flock needs no write access), and
// is never removed: removing it on letting go would race with the next
// holder's open.
class upgrade_lock
{
public:
    // held by this object; busy: by another process (refusal() and holder()
    // say who); unusable: the lock's folder or file cannot be used
    // (refusal() says why and what to do).
    using state = file_lock_taken::state;

    // Tries to take the machine's lock (path()), without waiting.
    upgrade_lock();
    // Tries to take the lock at `file`. `between_open_and_lock`, if given,
    // runs right after the file is opened and before it is locked, where
    // another process may let go of it and swap the file (the tests' seam).
    explicit upgrade_lock(const QString &file, const std::function<void()> &between_open_and_lock = {});
    ~upgrade_lock();
    upgrade_lock(const upgrade_lock &) = delete;
    upgrade_lock &operator=(const upgrade_lock &) = delete;

    state status() const { return taken_.what; }
    bool held() const { return taken_.what == state::held; }
    // Why it is not held, for a diagnostic line: "another upgrade is
    // running: process 4242 (orv_upgrade_tool) of user alice on host pc1
    // holds the lock …", what stands at the lock's path instead of a file,
    // or why the lock's folder or file cannot be used, with what to do.
    const QString &refusal() const { return taken_.refusal; }
    const lock_holder &holder() const { return taken_.holder; }

    // The machine's lock file, and its folder.
    static QString path();
    static QString folder();

    // What an upgrade would find at `file` now, without taking the lock or
    // making the file (check).
    using report = file_lock_report;
    static report look(const QString &file = path());

private:
    file_lock_taken taken_;
};
