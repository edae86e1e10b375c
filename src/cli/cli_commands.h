#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "boot_rules.h"
#include "cli_exit.h"
#include "cli_output.h"
#include "cli_table.h"
#include "upgrade_rules.h"

// One drive's answer for --json: the drive, the library's code and, when it
// answered, the device's identities.
QJsonObject drive_answer_json(const drive_answer &a);

// Who holds the upgrade lock, for --json: null where that cannot be told.
QJsonValue holder_json(const lock_holder &h);

// The image the wrapper loaded last, for --json (docs/json.md, info).
QJsonObject image_json(const orv_firmware_dll &dll, const QString &path);
// Why the last load of `path` did not get through.
cli_verdict image_verdict(const orv_firmware_dll &dll, const QString &path);
// The image's lines of the text output.
void print_image(const orv_firmware_dll &dll);

// The device the wrapper found last, as an answer.
drive_answer found_device(const orv_firmware_dll &dll);
// A device's drive and identities, for --json; its lines of the text output.
QJsonObject device_json(const drive_answer &a);
void print_device(const drive_answer &a);
QJsonArray answers_json(const std::vector<drive_answer> &answers);

// No drive answered `answers`: of D: to K:, or of `only`; after a wait of
// `waited_ms`, if given.
cli_verdict no_drive_verdict(const std::vector<drive_answer> &answers, const std::optional<char> &only,
                             std::optional<int> waited_ms);

// "1.5 s".
QString seconds_text(int ms);
// "<program>: waiting up to 10 s for <what>".
void say_waiting(int wait_ms, const QString &what);
// --wait: asks the drives (or `only`) until one answers, or `wait_ms` has
// passed; true when one answered. Without a wait, true at once, having
// asked nothing. The questions print no diagnostic line.
bool wait_for_drive(orv_firmware_dll &lib, std::optional<char> only, std::optional<int> wait_ms);

// Runs the program for `args` (the arguments after its name) and returns
// its exit status. Results go to standard output, the diagnostic lines and
// the messages to standard error.
int run_cli(const QStringList &args);
