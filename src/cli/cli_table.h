#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "cli_exit.h"

struct cli_command;

// The command line, parsed: the command and what its options said.
struct cli_request
{
    const cli_command *command = nullptr; // null: none given, or not one of the table's
    QString image;                        // the command's operand (info, upgrade)
    QString library;                      // --library FILE; empty: ./orv_firmware_upgrade_x64.dll
    std::optional<char> drive;            // --drive X
    QString require;                      // check --require upgrade|boot
    bool all = false;                     // query --all
    bool force = false;                   // upgrade --force
    bool mcu = false;                     // boot --mcu
    bool json = false;                    // --json (also set when the line is wrong otherwise)
    bool help = false;                    // --help, -h
    bool version = false;                 // --version
    bool quiet = false;                   // --quiet: no diagnostic lines
    std::optional<int> wait_ms;           // --wait SECONDS: how long to wait for a drive or device
    bool each = false;                    // upgrade --each: the bench, one device after another
    std::optional<int> count;             // --count N: the bench ends after N devices
    std::optional<int> verify_ms;         // --verify[=SECONDS]: how long to wait for the device to answer again
    QString record;                       // --record FILE: one JSON line per upgrade appended to FILE
    bool progress_json = false;           // --progress=json
};

// One option. Every option has one meaning wherever it goes; a command's
// entry names the options it takes.
struct cli_option
{
    const char *name;  // "--drive"
    const char *value; // the value's name in --help ("X"), or null for a flag
    const char *help;  // for --help, one line
    // Takes the option (a flag's value is empty) into the request; returns
    // what is wrong with the value, or an empty text.
    QString (*take)(cli_request &req, const QString &value);
    // The value may be left out; given, it is joined to the name
    // (--verify=SECONDS). Left out, take() gets a null text.
    bool value_optional = false;
};

// One command: its name, operand, options, help text and handler, in one
// entry that drives parsing, --help and dispatch.
struct cli_command
{
    const char *name;
    const char *operand;                     // "IMAGE", or null for none
    const char *operand_text;                // "an image file": what is missing without it
    std::vector<const cli_option *> options; // the options it takes
    const char *help;                        // for --help: lines of at most 80 characters
    int (*run)(const cli_request &req);
    // What is wrong with this combination of options, or an empty text.
    QString (*check)(const cli_request &req) = nullptr;
};

// The table: the commands in the order --help lists them, and the options
// that go with no command (--help, --version).
const std::vector<cli_command> &cli_commands();
const std::vector<const cli_option *> &cli_program_options();

// Parses the arguments after the program's name against the table. Returns
// the request, or sets `error` to what is wrong with them; `json` is set
// whenever --json was given, so that the error can be told in JSON.
cli_request parse_cli(const QStringList &args, QString &error);

// The text of --help: of the program, or of one command.
QString cli_help(const cli_command *command = nullptr);

// The name the program is called by: the installed launcher's
// (ORV_LAUNCHER_NAME, which the launcher sets), else orv_upgrade_cli.
QString cli_program_name();
