/*
 * Words the refusals for a lock that cannot be taken, and builds the result for one given up on.
 * The functions only format what the caller has already found out and touch no file. A lock's path
 * is put in as it comes, while folders are converted to native separators here.
 */
#include "platform/file_lock.h"

#include <QDir>

namespace lock_words {

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString held_by(const lock_holder &h, const QString &where)
{
    // A default lock_holder has pid 0 and ends here, so its other fields are not shown.
    if (h.pid <= 0)
        return QStringLiteral("another upgrade is running: the lock %1 is held by a process that cannot be named here")
            .arg(where);
    // An empty field shows as "?", so an unknown user reads "of user ? on host pc1".
    const auto known = [](const QString &s) { return s.isEmpty() ? QStringLiteral("?") : s; };
    // The four strings go in by one arg() call, so a "%1" inside a program name or path is not
    // replaced.
    return QStringLiteral("another upgrade is running: process %1 (%2) of user %3 on host %4 holds the lock %5")
        .arg(h.pid)
        .arg(known(h.program), known(h.user), known(h.host), where);
}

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

} // namespace lock_words

file_lock_taken lock_given_up(const QString &where)
{
    file_lock_taken t;
    t.what = file_lock_taken::state::busy;
    // The empty holder has pid 0, which picks the wording without a name.
    t.refusal = lock_words::held_by({}, where);
    return t;
}
