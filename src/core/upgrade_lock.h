#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One upgrade at a time for all instances of the tool a user runs: a lock
// file in the user's runtime folder (XDG_RUNTIME_DIR, the user's own), or,
// where there is none, in the temporary folder (the user's own on Windows;
// the user's name is in the file's name for a shared one), held from the
// moment "升级" is pressed until the library's upgrade call has returned.
//
// The lock is the system's, on the open file: flock() on Linux (POSIX),
// LockFileEx on Windows, on a byte beyond the file's end so that the content
// stays readable. The system drops it with the process however that ends (a
// crash, a kill, a power cut), so a holder that is gone keeps nobody out,
// whatever it left in the file: nothing, half its line, or an older
// version's content. However long an upgrade takes, its lock is never taken
// for stale. The content only names the holder for the refusal ("<pid>\n<the
// program's name>\n<host>\n"), written once the lock is taken; the file is
// removed when the lock is let go. A folder or a link at the lock's path is
// neither followed nor removed: the press is refused, with a message that
// says so. The platform calls stay in upgrade_lock.cpp.
class upgrade_lock
{
public:
    // Tries to take the lock, without waiting.
    upgrade_lock();
    ~upgrade_lock();
    upgrade_lock(const upgrade_lock &) = delete;
    upgrade_lock &operator=(const upgrade_lock &) = delete;

    bool held() const { return held_; }
    // Why it is not held, for a diagnostic line: the process that holds it
    // ("another upgrade is running: process 4242 (orv_upgrade_tool) on host
    // pc1 holds the lock …", or "… the lock … is held" where the file does
    // not say), what stands at the lock's path instead of a file, or why the
    // lock file could not be made.
    const QString &refusal() const { return refusal_; }

    // The lock file's path.
    static QString path();

private:
    // The open lock file while held: a descriptor on Linux, a HANDLE on
    // Windows; -1 (INVALID_HANDLE_VALUE) otherwise.
    qintptr file_ = -1;
    // The path locked, as the system names it (Linux: removed at the end).
    QByteArray locked_path_;
    bool held_ = false;
    QString refusal_;
};
