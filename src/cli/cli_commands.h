#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "cli_exit.h"
#include "cli_table.h"
#include "upgrade_rules.h"

// One drive's answer for --json: the drive, the library's code and, when it
// answered, the device's identities.
QJsonObject drive_answer_json(const drive_answer &a);

// Who holds the upgrade lock, for --json: null where that cannot be told.
QJsonValue holder_json(const lock_holder &h);

// "413d:2101".
QString usb_id_text(int vid, int pid);

// The boot buttons' product ids in their order, for messages: "2101, 2107,
// 2103, 2104" then `last_separator` and "2106".
QString boot_pids_text(const QString &last_separator);

// Runs the program for `args` (the arguments after its name) and returns
// its exit status. Results go to standard output, the diagnostic lines and
// the messages to standard error.
int run_cli(const QStringList &args);
