#pragma once

#include <QLockFile>
#include <QString>

// One upgrade at a time for all instances of the tool a user runs: a lock
// file in the user's runtime folder (XDG_RUNTIME_DIR, the user's own), or,
// where there is none, in the temporary folder (the user's own on Windows;
// the user's name is in the file's name for a shared one), held from the
// moment "升级" is pressed until the library's upgrade call has returned.
// The file names the process that holds it. A holder that crashed or was
// killed keeps nobody out: its lock is taken over once that process is gone.
// However long an upgrade takes, its lock is never taken for stale.
class upgrade_lock
{
public:
    // Tries to take the lock, without waiting.
    upgrade_lock();
    ~upgrade_lock() = default;
    upgrade_lock(const upgrade_lock &) = delete;
    upgrade_lock &operator=(const upgrade_lock &) = delete;

    bool held() const { return held_; }
    // Why it is not held, for a diagnostic line: the process that holds it
    // ("process 4242 (orv_upgrade_tool) on host pc1 holds the lock …"), or
    // why the lock file could not be made.
    const QString &refusal() const { return refusal_; }

    // The lock file's path.
    static QString path();

private:
    QLockFile file_;
    bool held_ = false;
    QString refusal_;
};
