#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>

#include "platform/append_file.h"

// The file --record FILE names: one JSON line per upgrade, appended whole.
using record_file = append_file;

// The record's own fields of an upgrade begun at `started`: that time in
// UTC, the tool's version, the host and the user.
QJsonObject record_frame(const QDateTime &started);
