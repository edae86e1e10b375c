#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "cli_exit.h"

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

// The text of --help.
QString cli_help();

// Runs the program for `args` (the arguments after its name) and returns
// its exit status. Results go to standard output, the diagnostic lines and
// the messages to standard error.
int run_cli(const QStringList &args);
