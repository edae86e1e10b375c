#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "boot_rules.h"
#include "cli_exit.h"
#include "cli_table.h"
#include "upgrade_rules.h"

// One drive's answer for --json: the drive, the library's code and, when it
// answered, the device's identities.
QJsonObject drive_answer_json(const drive_answer &a);

// Who holds the upgrade lock, for --json: null where that cannot be told.
QJsonValue holder_json(const lock_holder &h);

// Runs the program for `args` (the arguments after its name) and returns
// its exit status. Results go to standard output, the diagnostic lines and
// the messages to standard error.
int run_cli(const QStringList &args);
