#include "cli_record.h"

#include <QDateTime>
#include <QDir>
#include <QSysInfo>

#include "file_name.h"

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

QJsonObject record_frame(const QDateTime &started)
{
    QJsonObject o;
    o[QStringLiteral("time")] = started.toUTC().toString(Qt::ISODateWithMs);
    o[QStringLiteral("version")] = QLatin1String(ORV_PROJECT_VERSION);
    o[QStringLiteral("host")] = QSysInfo::machineHostName();
    o[QStringLiteral("user")] = process_user_name();
    return o;
}
