/*
 * Picks the lock file's path and ties the lock to an object's lifetime: the constructor keeps what
 * take_file_lock returned, and the destructor gives it back.
 */
#include "upgrade_lock.h"

#include <QDir>

namespace {

constexpr char lock_file_name[] = "orv_upgrade_tool.lock";

} // namespace

QString upgrade_lock::folder()
{
    const QString chosen = qEnvironmentVariable("ORV_LOCK_DIR");
    return chosen.isEmpty() ? system_lock_folder() : chosen;
}

QString upgrade_lock::path()
{
    const QString f = folder();
    // An empty folder must stay an empty path: QDir would take it for the current directory.
    return f.isEmpty() ? QString() : QDir(f).filePath(QLatin1String(lock_file_name));
}

upgrade_lock::upgrade_lock() : upgrade_lock(path()) {}

upgrade_lock::upgrade_lock(const QString &file, const std::function<void()> &between_open_and_lock)
    : taken_(take_file_lock(file, between_open_and_lock))
{
}

upgrade_lock::~upgrade_lock()
{
    release_file_lock(taken_);
}

upgrade_lock::report upgrade_lock::look(const QString &file)
{
    return look_at_file_lock(file);
}
