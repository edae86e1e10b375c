#include "cli_commands.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <exception>
#include <memory>

#include "boot_rules.h"
#include "cli_check.h"
#include "cli_list.h"
#include "cli_output.h"
#include "cli_upgrade.h"
#include "cli_wait.h"
#include "diag.h"
#include "file_name.h"
#include "orv_firmware_dll.h"
#include "upgrade_rules.h"
#include "usb_thread.h"
#include "platform/console.h"

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

namespace {

// Accepts one letter with or without a colon, in either case: "e", "E" and "E:" all give 'E',
// while "E:\" is refused for its length. Empty text fails both length tests, so at(0) is not
// reached for it.
std::optional<char> drive_letter(const QString &text)
{
    if (text.size() == 1 || (text.size() == 2 && text.at(1) == QLatin1Char(':'))) {
        const char c = text.at(0).toUpper().toLatin1();
        if (is_queried_drive(c))
            return c;
    }
    return std::nullopt;
}

// The names returned here also become the "step" value in the JSON output, so changing one changes
// what scripts read. The switch has no default label, which lets a compiler warn when a new step
// is not handled; the return after it covers a value outside the enum.
const char *load_step_name(orv_firmware_dll::load_step step)
{
    using s = orv_firmware_dll::load_step;
    switch (step) {
    case s::none:
        return "none";
    case s::read:
        return "read";
    case s::load:
        return "ORV_loadUfwData";
    case s::crc:
        return "ORV_getUfwCrc";
    case s::identities:
        return "ORV_getUfwPidVid";
    case s::done:
        return "done";
    }
    return "none";
}

} // namespace

cli_verdict image_verdict(const orv_firmware_dll &dll, const QString &path)
{
    cli_verdict v;
    v.code = cli_exit::image_rejected;
    if (dll.load_reached == orv_firmware_dll::load_step::read) {
        v.reason = dll.load_reason;
        v.message = QStringLiteral("image rejected: %1 could not be read: %2").arg(path, dll.load_reason);
        return v;
    }
    const QString step = QLatin1String(load_step_name(dll.load_reached));
    v.reason = QStringLiteral("%1 returned %2").arg(step).arg(dll.load_code);
    v.library_code = dll.load_code;
    v.message =
        QStringLiteral("image rejected: the library refused %1 at %2 with code %3").arg(path, step).arg(dll.load_code);
    return v;
}

QJsonObject image_json(const orv_firmware_dll &dll, const QString &path)
{
    QJsonObject o;
    o[QStringLiteral("path")] = json_text(path);
    o[QStringLiteral("loaded")] = !dll.file_name.isEmpty();
    o[QStringLiteral("step")] = QLatin1String(load_step_name(dll.load_reached));
    o[QStringLiteral("library_code")] = dll.load_code;
    o[QStringLiteral("checksum")] = dll.ufw_crc32 ? QJsonValue(*dll.ufw_crc32) : QJsonValue();
    o[QStringLiteral("pid")] = dll.file_name.isEmpty() ? QJsonValue() : QJsonValue(dll.ufw_pid);
    o[QStringLiteral("vid")] = dll.file_name.isEmpty() ? QJsonValue() : QJsonValue(dll.ufw_vid);
    return o;
}

// The device the wrapper found last, as an answer.
drive_answer found_device(const orv_firmware_dll &dll)
{
    // The answer code is fixed at 0 here, so this is meant for after a drive has answered. An
    // empty dev_drv gives the drive 0 instead of reading past the end of the string.
    return {dll.dev_drv.isEmpty() ? char(0) : dll.dev_drv.at(0).toLatin1(), 0, dll.dev_pid, dll.dev_vid};
}

// Unlike drive_answer_json, this writes no library code and does not look at one, so callers pass
// only a drive that answered.
QJsonObject device_json(const drive_answer &a)
{
    QJsonObject o;
    o[QStringLiteral("drive")] = QString(QLatin1Char(a.drive));
    o[QStringLiteral("pid")] = a.pid;
    o[QStringLiteral("vid")] = a.vid;
    return o;
}

QJsonArray answers_json(const std::vector<drive_answer> &answers)
{
    QJsonArray list;
    for (const drive_answer &a : answers)
        list.append(drive_answer_json(a));
    return list;
}

void print_image(const orv_firmware_dll &dll)
{
    result_line(QStringLiteral("image: ") + QDir::toNativeSeparators(dll.file_name));
    // A missing checksum prints as an empty value, which keeps the line in its place in the
    // output.
    result_line(QStringLiteral("checksum: ") + dll.ufw_crc32.value_or(QString()));
    result_line(QStringLiteral("chip (PID): ") + dll.ufw_pid);
    result_line(QStringLiteral("firmware (VID): ") + dll.ufw_vid);
}

void print_device(const drive_answer &a)
{
    result_line(QStringLiteral("drive: %1:").arg(QLatin1Char(a.drive)));
    result_line(QStringLiteral("device chip (PID): ") + a.pid);
    result_line(QStringLiteral("device firmware (VID): ") + a.vid);
}

QString seconds_text(int ms)
{
    return QString::number(ms / 1000.0) + QStringLiteral(" s");
}

cli_verdict no_drive_verdict(const std::vector<drive_answer> &answers, const std::optional<char> &only,
                             std::optional<int> waited_ms)
{
    cli_verdict v;
    v.code = cli_exit::no_drive;
    const QString answered = waited_ms ? QStringLiteral("no drive answered within %1").arg(seconds_text(*waited_ms))
                                       : QStringLiteral("no drive answered");
    if (only)
        v.message = QStringLiteral("%1: %2: was asked (without --drive, D: to K: are asked)")
                        .arg(answered, QString(QLatin1Char(*only)));
    else
        v.message = answered + QStringLiteral(": D: to K: were asked; is the device attached and shown as a drive?");
    QStringList codes;
    for (const drive_answer &a : answers)
        codes << QStringLiteral("%1: %2").arg(QLatin1Char(a.drive)).arg(a.code);
    v.reason = QStringLiteral("the library answered ") + codes.join(QStringLiteral(", "));
    if (answers.size() == 1)
        v.library_code = answers.front().code;
    return v;
}

void say_waiting(int wait_ms, const QString &what)
{
    cli_say(QStringLiteral("waiting up to %1 for %2").arg(seconds_text(wait_ms), what));
}

bool wait_for_drive(orv_firmware_dll &lib, std::optional<char> only, std::optional<int> wait_ms)
{
    if (!wait_ms)
        return true;
    bool said = false;
    const wait_end end = poll_until(
        [&] {
            if (query_drives(lib, only))
                return true;
            if (!said)
                say_waiting(*wait_ms, only ? QStringLiteral("drive %1: to answer").arg(QLatin1Char(*only))
                                           : QStringLiteral("a drive of D: to K: to answer"));
            said = true;
            return false;
        },
        wait_ms);
    return end == wait_end::found;
}

namespace {

// Loads the firmware library as the window does; a failure is reported as
// the window reports it, without a message box, and ends the command with
// `status`.
std::unique_ptr<orv_firmware_dll> load_library(const cli_request &req, cli_result &result, int &status)
{
    try {
        return std::make_unique<orv_firmware_dll>(library_path(req.library));
    } catch (const firmware_library_error &e) {
        // The window's words, as the window writes them.
        for (const QString &line : e.text().lines())
            diag_error_line(line);
        result.object()[QStringLiteral("message_zh")] = e.text().zh;
        result.set_reason(e.reason());
        result.message_said();
        status = result.end(cli_exit::library, e.text().en);
        return nullptr;
    }
}

// A command that works through the firmware library: loads it first; a
// library that cannot be used ends the command (exit 3).
template <int (*command)(const cli_request &, orv_firmware_dll &, cli_result &)>
int with_library(const cli_request &req)
{
    cli_result result(req);
    int code = 0;
    const std::unique_ptr<orv_firmware_dll> dll = load_library(req, result, code);
    return dll ? command(req, *dll, result) : code;
}

int cmd_info(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    const QString path = user_path(req.image);
    lib.load_ufw(path);
    result.object()[QStringLiteral("image")] = image_json(lib, path);
    if (lib.file_name.isEmpty())
        return result.end(image_verdict(lib, path));
    if (!req.json)
        print_image(lib);
    return result.end(cli_exit::ok);
}

int cmd_query(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    QJsonObject &o = result.object();
    o[QStringLiteral("all")] = req.all;
    // Asked again below as ever: the wait's own questions print nothing.
    wait_for_drive(lib, req.drive, req.wait_ms);
    std::vector<drive_answer> answers;
    if (req.all) {
        // Every drive, each answer code; the first that answers is the one
        // the window and an upgrade take.
        answers = query_every_drive(lib);
        if (!req.json)
            for (const drive_answer &a : answers)
                result_line(a.code == 0 ? QStringLiteral("%1: 0 chip (PID) %2, firmware (VID) %3")
                                              .arg(QLatin1Char(a.drive))
                                              .arg(a.pid, a.vid)
                                        : QStringLiteral("%1: %2").arg(QLatin1Char(a.drive)).arg(a.code));
    } else {
        query_drives(lib, req.drive, &answers);
    }
    o[QStringLiteral("answers")] = answers_json(answers);
    const drive_answer *first = first_answering(answers);
    o[QStringLiteral("device")] = first ? QJsonValue(device_json(*first)) : QJsonValue();
    if (!first)
        return result.end(no_drive_verdict(answers, req.drive, req.wait_ms));
    if (!req.json)
        print_device(*first);
    return result.end(cli_exit::ok);
}

int cmd_boot(const cli_request &req)
{
    cli_result result(req);
    QJsonObject &o = result.object();
    // The boot buttons' channel, search and ways.
    usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
    const boot_target target = req.mcu ? boot_target::mcu : boot_target::device;
    if (req.wait_ms) {
        // The press below searches again, as ever; the wait's own searches
        // print nothing.
        const std::unique_ptr<boot_hid_stack> hid = system_boot_hid_stack();
        bool said = false;
        poll_until(
            [&] {
                if (boot_device_found(channel, hid.get()))
                    return true;
                if (!said)
                    say_waiting(*req.wait_ms, QStringLiteral("a device of vendor 413d with its OUT endpoint 0x03"));
                said = true;
                return false;
            },
            req.wait_ms);
    }
    const boot_outcome out = run_boot(channel, target);
    o[QStringLiteral("mcu")] = req.mcu;
    o[QStringLiteral("sent")] = out.what == boot_outcome::kind::sent;
    const uint16_t found = out.pid ? out.pid : channel.usbm.usb_dev() ? channel.usbm.usb_dev_pid() : 0;
    o[QStringLiteral("device")] = found ? QJsonValue(usb_id_text(boot_vid, found)) : QJsonValue();
    o[QStringLiteral("way")] = boot_way_name(out.way);
    if (!out.hid_path.isEmpty())
        o[QStringLiteral("hid_path")] = out.hid_path;
    switch (out.what) {
    case boot_outcome::kind::sent:
        if (!req.json)
            result_line(boot_result_text(target, true));
        return result.end(cli_exit::ok, boot_result_text(target, true));
    case boot_outcome::kind::no_device:
        result.set_reason(QStringLiteral("no device of vendor 413d with its OUT endpoint 0x03"));
        return result.end(cli_exit::boot_no_device,
                          boot_result_text(target, false)
                              + QStringLiteral(": no device of vendor 413d (product %1) with its OUT endpoint 0x03 "
                                               "was found%2")
                                    .arg(boot_pids_text(QStringLiteral(" or ")),
                                         req.wait_ms ? QStringLiteral(" within ") + seconds_text(*req.wait_ms)
                                                     : QString()));
    case boot_outcome::kind::not_sent:
        break;
    }
    result.set_reason(out.reason.isEmpty() ? QStringLiteral("the report was not sent") : out.reason);
    return result.end(cli_exit::boot_not_sent,
                      boot_result_text(target, false)
                          + QStringLiteral(": the device was found but the report was not sent (the lines above "
                                           "say why)"));
}

// ---- the options and the commands

// A flag sets its field of the request.
template <bool cli_request::*flag> QString take_flag(cli_request &req, const QString &)
{
    req.*flag = true;
    return {};
}

QString take_library(cli_request &req, const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("--library needs a file");
    req.library = value;
    return {};
}

QString take_drive(cli_request &req, const QString &value)
{
    req.drive = drive_letter(value);
    if (!req.drive)
        return QStringLiteral("--drive takes one of the drives D to K, not %1").arg(value);
    return {};
}

QString take_require(cli_request &req, const QString &value)
{
    if (value != QLatin1String("upgrade") && value != QLatin1String("boot"))
        return QStringLiteral("--require takes upgrade or boot, not %1").arg(value);
    req.require = value;
    return {};
}

// A number of seconds, 0 or more (0.5 too), up to a week, in milliseconds.
std::optional<int> seconds_of(const QString &value)
{
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    if (!ok || !(seconds >= 0) || seconds > 7 * 24 * 3600)
        return std::nullopt;
    return static_cast<int>(seconds * 1000 + 0.5);
}

QString take_wait(cli_request &req, const QString &value)
{
    req.wait_ms = seconds_of(value);
    if (!req.wait_ms)
        return QStringLiteral("--wait takes seconds, 0 or more, not %1").arg(value);
    return {};
}

QString take_verify(cli_request &req, const QString &value)
{
    constexpr int default_verify_ms = 30000;
    req.verify_ms = value.isNull() ? std::optional<int>(default_verify_ms) : seconds_of(value);
    if (!req.verify_ms)
        return QStringLiteral("--verify takes seconds, 0 or more (--verify=30), not %1").arg(value);
    return {};
}

QString take_count(cli_request &req, const QString &value)
{
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok || n < 1)
        return QStringLiteral("--count takes a number of devices, 1 or more, not %1").arg(value);
    req.count = n;
    return {};
}

QString take_record(cli_request &req, const QString &value)
{
    if (value.isEmpty())
        return QStringLiteral("--record needs a file");
    req.record = value;
    return {};
}

QString take_progress(cli_request &req, const QString &value)
{
    if (value != QLatin1String("json") && value != QLatin1String("text"))
        return QStringLiteral("--progress takes json or text, not %1").arg(value);
    req.progress_json = value == QLatin1String("json");
    return {};
}

QString check_query(const cli_request &req)
{
    if (req.all && req.drive)
        return QStringLiteral("--drive does not go with --all");
    return {};
}

QString check_upgrade(const cli_request &req)
{
    if (req.count && !req.each)
        return QStringLiteral("--count goes with --each");
    return {};
}

const cli_option opt_help{"--help", nullptr, "this text; after a command, that command's", take_flag<&cli_request::help>};
const cli_option opt_version{"--version", nullptr, "the program's version", take_flag<&cli_request::version>};
const cli_option opt_json{"--json", nullptr, "one JSON object on standard output, --each one a line (docs/json.md)",
                          take_flag<&cli_request::json>};
const cli_option opt_library{"--library", "FILE",
                             "the firmware library (default: the working folder's orv_firmware_upgrade_x64.dll)",
                             take_library};
const cli_option opt_drive{"--drive", "X", "ask only drive X, one of D to K (X or X:)", take_drive};
const cli_option opt_all{"--all", nullptr, "ask every drive and print each answer code", take_flag<&cli_request::all>};
const cli_option opt_force{"--force", nullptr, "upgrade also when the firmware identities differ", take_flag<&cli_request::force>};
const cli_option opt_mcu{"--mcu", nullptr, "send the frame of \"mcu进入boot\"", take_flag<&cli_request::mcu>};
const cli_option opt_require{"--require", "JOB", "exit with the code of JOB's verdict (upgrade or boot)",
                             take_require};
const cli_option opt_quiet{"--quiet", nullptr, "no diagnostic lines on standard error; messages and the result stay",
                           take_flag<&cli_request::quiet>};
const cli_option opt_wait{"--wait", "SECONDS",
                          "first wait until a drive answers (boot: a device is found), asking every 50 ms",
                          take_wait};
const cli_option opt_each{"--each", nullptr, "the bench: upgrade each device plugged in, one after another",
                          take_flag<&cli_request::each>};
const cli_option opt_count{"--count", "N", "--each: end after N devices", take_count};
const cli_option opt_verify{"--verify", "SECONDS",
                            "ask the drive again after the upgrade, up to SECONDS (30), for the image's ids",
                            take_verify, true};
const cli_option opt_record{"--record", "FILE", "append one JSON line per upgrade to FILE", take_record};
const cli_option opt_progress{"--progress", "json", "progress as {\"progress\": 42} lines on standard error",
                              take_progress};

} // namespace

const std::vector<const cli_option *> &cli_program_options()
{
    static const std::vector<const cli_option *> options = {&opt_help, &opt_version};
    return options;
}

const std::vector<cli_command> &cli_commands()
{
    static const std::vector<cli_command> table = {
        {"info", "IMAGE", "an image file", {&opt_json, &opt_library, &opt_quiet},
         "load the image through the library; print its path, checksum, chip\n"
         "identity (PID) and firmware identity (VID)",
         with_library<cmd_info>},
        {"query", nullptr, nullptr, {&opt_all, &opt_drive, &opt_wait, &opt_json, &opt_library, &opt_quiet},
         "ask the drives D: to K: and print the first that answers and the\n"
         "device's identities; --all asks every drive and prints each answer code",
         with_library<cmd_query>, check_query},
        {"upgrade", "IMAGE", "an image file",
         {&opt_force, &opt_drive, &opt_wait, &opt_verify, &opt_each, &opt_count, &opt_record, &opt_progress,
          &opt_json, &opt_library, &opt_quiet},
         "the window's upgrade: the lock of one upgrade at a time on this machine,\n"
         "the image, the first drive that answers (or drive X only), the chip rule,\n"
         "the firmware rule (--force lifts it; never the chip rule), then the\n"
         "upgrade. --each: the bench; it waits for a drive to answer, upgrades\n"
         "it, and waits for the next, never twice while a device stays attached,\n"
         "until Ctrl-C, --count N devices or a --wait that runs out",
         with_library<cmd_upgrade>, check_upgrade},
        {"boot", nullptr, nullptr, {&opt_mcu, &opt_wait, &opt_json, &opt_quiet},
         "send the \"进入boot\" command (--mcu: \"mcu进入boot\") to the device the\n"
         "window's buttons would find",
         cmd_boot},
        {"list", nullptr, nullptr, {&opt_json, &opt_library, &opt_quiet},
         "list what the tool can reach: each drive of D: to K: with its answer,\n"
         "and the USB devices that \"进入boot\" would find, with the way to each",
         with_library<cmd_list>},
        {"check", nullptr, nullptr, {&opt_require, &opt_json, &opt_library, &opt_quiet},
         "report what stands between this machine and an upgrade or a boot\n"
         "command; sends nothing to the device, writes and removes no file; exits\n"
         "0 for a finished report, or with --require the code of that job's verdict",
         run_check},
    };
    return table;
}

QJsonObject drive_answer_json(const drive_answer &a)
{
    QJsonObject o{{QStringLiteral("drive"), QString(QLatin1Char(a.drive))}, {QStringLiteral("library_code"), a.code}};
    // For a drive that did not answer, the identities are left out altogether, where image_json
    // would write null.
    if (a.code == 0) {
        o[QStringLiteral("pid")] = a.pid;
        o[QStringLiteral("vid")] = a.vid;
    }
    return o;
}

QJsonValue holder_json(const lock_holder &h)
{
    if (h.pid <= 0)
        return QJsonValue();
    return QJsonObject{{QStringLiteral("pid"), h.pid},
                       {QStringLiteral("program"), h.program},
                       {QStringLiteral("user"), h.user},
                       {QStringLiteral("host"), h.host}};
}

namespace {

int print_lines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QString &line : lines)
        result_line(line);
    return status(cli_exit::ok);
}

int print_version(const cli_request &req)
{
    const QString version = QLatin1String(ORV_PROJECT_VERSION);
    cli_result result(req);
    result.object()[QStringLiteral("version")] = version;
    if (!req.json)
        result_line(QStringLiteral("%1 %2").arg(cli_program_name(), version));
    return result.end(cli_exit::ok);
}

int run_command(const cli_request &req)
{
    try {
        return req.command->run(req);
    } catch (const std::exception &e) {
        cli_result result(req);
        const QString what = QString::fromUtf8(e.what());
        result.set_reason(what);
        return result.end(cli_exit::internal, QStringLiteral("unexpected error: ") + what);
    }
}

} // namespace

int run_cli(const QStringList &args)
{
    diag_lines_to_stderr(true);
    diag_escape_controls(true);
    const diag_stream_count begin = diag_count(stdout);
    QString error;
    const cli_request req = parse_cli(args, error);
    diag_lines_quiet(req.quiet);
    int code = 0;
    if (req.help) {
        code = print_lines(cli_help(req.command));
    } else if (!error.isEmpty()) {
        cli_result result(req);
        result.set_reason(error);
        code = result.end(cli_exit::usage,
                          error + QStringLiteral(" (%1 --help lists the commands)").arg(cli_program_name()));
    } else if (req.version) {
        code = print_version(req);
    } else {
        code = run_command(req);
    }
    return cli_finish(code, begin);
}
