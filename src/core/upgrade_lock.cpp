#include "upgrade_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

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

} // namespace

QString upgrade_lock::path()
{
    return QDir(lock_folder()).filePath(QStringLiteral("orv_upgrade_tool-%1.lock").arg(user_part()));
}

upgrade_lock::upgrade_lock() : file_(path())
{
    // An upgrade may take as long as it takes: only a holder that no longer
    // runs makes the lock stale, never its age.
    file_.setStaleLockTime(0);
    held_ = file_.tryLock(0);
    if (held_)
        return;
    const QString where = native(path());
    switch (file_.error()) {
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host;
        QString app;
        if (file_.getLockInfo(&pid, &host, &app))
            refusal_ = QStringLiteral("another upgrade is running: process %1 (%2) on host %3 holds the lock %4")
                           .arg(pid)
                           .arg(app.isEmpty() ? QStringLiteral("?") : app, host.isEmpty() ? QStringLiteral("?") : host,
                                where);
        else
            refusal_ = QStringLiteral("another upgrade is running: the lock %1 is held").arg(where);
        break;
    }
    case QLockFile::PermissionError:
        refusal_ = QStringLiteral("cannot make the lock %1: permission denied").arg(where);
        break;
    default:
        refusal_ = QStringLiteral("cannot make the lock %1").arg(where);
        break;
    }
}
