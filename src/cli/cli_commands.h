#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "cli_exit.h"
#include "upgrade_rules.h"

// The command line, parsed: the command and its options.
struct cli_request
{
    QString command;          // info, query, upgrade, boot, check; empty for --help / --version
    QString image;            // info, upgrade
    QString library;          // --library FILE; empty: ./orv_firmware_upgrade_x64.dll
    std::optional<char> drive; // --drive X
    bool all = false;         // query --all
    bool force = false;       // upgrade --force
    bool mcu = false;         // boot --mcu
    bool json = false;        // --json
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program's name. Returns the request, or
// sets `error` to what is wrong with them.
cli_request parse_cli(const QStringList &args, QString &error);

// One drive's answer for --json: the drive, the library's code and, when it
// answered, the device's identities.
QJsonObject drive_answer_json(const drive_answer &a);

// The boot buttons' product ids in their order, for messages: "2101, 2107,
// 2103, 2104" then `last_separator` and "2106".
QString boot_pids_text(const QString &last_separator);

// The text of --help.
QString cli_help();

// Runs the program for `args` (the arguments after its name) and returns
// its exit status. Results go to standard output, the diagnostic lines and
// the messages to standard error.
int run_cli(const QStringList &args);
