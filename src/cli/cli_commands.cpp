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
#include "cli_output.h"
#include "cli_progress.h"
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

std::optional<char> drive_letter(const QString &text)
{
    if (text.size() == 1 || (text.size() == 2 && text.at(1) == QLatin1Char(':'))) {
        const char c = text.at(0).toUpper().toLatin1();
        if (is_queried_drive(c))
            return c;
    }
    return std::nullopt;
}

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

// Why the last load did not get through: the message, and the reason and
// library code into `result`.
QString load_failure(const orv_firmware_dll &dll, const QString &path, cli_result &result)
{
    if (dll.load_reached == orv_firmware_dll::load_step::read) {
        result.set_reason(dll.load_reason);
        return QStringLiteral("image rejected: %1 could not be read: %2").arg(path, dll.load_reason);
    }
    const QString step = QLatin1String(load_step_name(dll.load_reached));
    result.set_reason(QStringLiteral("%1 returned %2").arg(step).arg(dll.load_code));
    result.set_library_code(dll.load_code);
    return QStringLiteral("image rejected: the library refused %1 at %2 with code %3").arg(path, step).arg(dll.load_code);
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
    return {dll.dev_drv.isEmpty() ? char(0) : dll.dev_drv.at(0).toLatin1(), 0, dll.dev_pid, dll.dev_vid};
}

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

QString no_drive_message(const std::optional<char> &only)
{
    if (only)
        return QStringLiteral("no drive answered: %1: was asked (without --drive, D: to K: are asked)")
            .arg(QLatin1Char(*only));
    return QStringLiteral("no drive answered: D: to K: were asked; is the device attached and shown as a drive?");
}

// No drive answered: the reason and, for the one drive asked, its code.
void no_drive_reason(const std::vector<drive_answer> &answers, cli_result &result)
{
    QStringList codes;
    for (const drive_answer &a : answers)
        codes << QStringLiteral("%1: %2").arg(QLatin1Char(a.drive)).arg(a.code);
    result.set_reason(QStringLiteral("the library answered ") + codes.join(QStringLiteral(", ")));
    if (answers.size() == 1)
        result.set_library_code(answers.front().code);
}

int cmd_info(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    const QString path = user_path(req.image);
    lib.load_ufw(path);
    result.object()[QStringLiteral("image")] = image_json(lib, path);
    if (lib.file_name.isEmpty())
        return result.end(cli_exit::image_rejected, load_failure(lib, path, result));
    if (!req.json)
        print_image(lib);
    return result.end(cli_exit::ok);
}

int cmd_query(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    QJsonObject &o = result.object();
    o[QStringLiteral("all")] = req.all;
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
    if (!first) {
        no_drive_reason(answers, result);
        return result.end(cli_exit::no_drive, no_drive_message(req.drive));
    }
    if (!req.json)
        print_device(*first);
    return result.end(cli_exit::ok);
}

// The command line's side of the upgrade's steps.
class cli_front : public upgrade_front
{
public:
    cli_front(const orv_firmware_dll &dll, const cli_request &req)
        : dll_(dll), req_(req), progress_(stream_is_terminal(stderr))
    {
    }
    void image_loaded() override
    {
        if (!req_.json && !dll_.file_name.isEmpty())
            print_image(dll_);
    }
    void drive_answered() override
    {
        if (!req_.json)
            print_device(found_device(dll_));
    }
    bool forced() const override { return req_.force; }
    void progress(int percent) override { progress_.show(percent); }
    void finish() { progress_.finish(); }
    int last_progress() const { return progress_.last(); }

private:
    const orv_firmware_dll &dll_;
    const cli_request &req_;
    cli_progress progress_;
};

int cmd_upgrade(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    using kind = upgrade_outcome::kind;
    QJsonObject &o = result.object();
    const QString path = user_path(req.image);

    upgrade_request request;
    request.image = path;
    request.drive = req.drive;
    request.image_must_load = true;
    cli_front front(lib, req);
    const upgrade_outcome out = run_upgrade(lib, request, front);
    front.finish();
    const int held = take_held_interrupt();
    cli_hold_interrupt(held);

    o[QStringLiteral("force")] = req.force;
    const bool lock_failed = out.what == kind::lock_refused || out.what == kind::lock_unusable;
    if (lock_failed)
        o[QStringLiteral("lock")] = QJsonObject{{QStringLiteral("path"), QDir::toNativeSeparators(upgrade_lock::path())},
                                                {QStringLiteral("holder"), holder_json(out.holder)}};
    else
        o[QStringLiteral("image")] = image_json(lib, path);
    if (out.what != kind::image_rejected && !lock_failed)
        o[QStringLiteral("answers")] = answers_json(out.answers);
    // What the device said before the upgrade: nothing after it was asked.
    if (out.drive != 0)
        o[QStringLiteral("device_before")] = device_json(found_device(lib));
    if (out.what == kind::upgraded || out.what == kind::upgrade_failed) {
        o[QStringLiteral("upgrade_code")] = out.code;
        o[QStringLiteral("progress")] = front.last_progress();
        o[QStringLiteral("interrupt_held")] = held != 0;
    }

    switch (out.what) {
    case kind::upgraded: {
        const QString done = QStringLiteral("wrote firmware %1 to drive %2:").arg(lib.ufw_vid, lib.dev_drv);
        if (!req.json)
            result_line(QStringLiteral("upgrade: done, ") + done);
        return result.end(cli_exit::ok, done);
    }
    case kind::lock_refused:
        result.set_reason(out.refusal);
        return result.end(cli_exit::lock_held, out.refusal);
    case kind::lock_unusable:
        result.set_reason(out.refusal);
        return result.end(cli_exit::lock_unusable, out.refusal);
    case kind::image_rejected:
        return result.end(cli_exit::image_rejected, load_failure(lib, path, result));
    case kind::no_drive:
        no_drive_reason(out.answers, result);
        return result.end(cli_exit::no_drive, no_drive_message(req.drive));
    case kind::chip_mismatch:
        result.set_reason(QStringLiteral("chip %1 is not chip %2").arg(lib.ufw_pid, lib.dev_pid));
        return result.end(cli_exit::chip_mismatch,
                          QStringLiteral("chip mismatch: the image is for chip %1, the device on %2: is chip %3; "
                                         "this is never overridden")
                              .arg(lib.ufw_pid, lib.dev_drv, lib.dev_pid));
    case kind::firmware_mismatch:
        result.set_reason(QStringLiteral("firmware %1 is not firmware %2").arg(lib.ufw_vid, lib.dev_vid));
        return result.end(cli_exit::firmware_mismatch,
                          QStringLiteral("firmware mismatch: the image holds firmware %1, the device on %2: "
                                         "reports %3; --force upgrades all the same")
                              .arg(lib.ufw_vid, lib.dev_drv, lib.dev_vid));
    case kind::upgrade_failed:
        result.set_reason(QStringLiteral("ORV_upgradeDevice returned %1").arg(out.code));
        result.set_library_code(out.code);
        return result.end(cli_exit::upgrade_failed,
                          QStringLiteral("upgrade failed: the library returned %1 for drive %2:")
                              .arg(out.code)
                              .arg(lib.dev_drv));
    }
    result.set_reason(QStringLiteral("unknown upgrade outcome"));
    return result.end(cli_exit::internal, QStringLiteral("unknown upgrade outcome"));
}

int cmd_boot(const cli_request &req)
{
    cli_result result(req);
    QJsonObject &o = result.object();
    // The boot buttons' channel, search and ways.
    usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
    const boot_target target = req.mcu ? boot_target::mcu : boot_target::device;
    const boot_outcome out = run_boot(channel, target);
    o[QStringLiteral("mcu")] = req.mcu;
    o[QStringLiteral("sent")] = out.what == boot_outcome::kind::sent;
    const uint16_t found = out.pid ? out.pid : channel.usbm.usb_dev() ? channel.usbm.usb_dev_pid() : 0;
    o[QStringLiteral("device")] = found ? QJsonValue(usb_id_text(boot_vid, found)) : QJsonValue();
    o[QStringLiteral("way")] = out.way == boot_way::libusb      ? QStringLiteral("libusb")
                               : out.way == boot_way::hid_stack ? QStringLiteral("hid_stack")
                                                                : QStringLiteral("none");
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
                                               "was found")
                                    .arg(boot_pids_text(QStringLiteral(" or "))));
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

QString check_query(const cli_request &req)
{
    if (req.all && req.drive)
        return QStringLiteral("--drive does not go with --all");
    return {};
}

const cli_option opt_help{"--help", nullptr, "this text; after a command, that command's", take_flag<&cli_request::help>};
const cli_option opt_version{"--version", nullptr, "the program's version", take_flag<&cli_request::version>};
const cli_option opt_json{"--json", nullptr, "one JSON object on standard output (docs/json.md)", take_flag<&cli_request::json>};
const cli_option opt_library{"--library", "FILE",
                             "the firmware library (default: the working folder's orv_firmware_upgrade_x64.dll)",
                             take_library};
const cli_option opt_drive{"--drive", "X", "ask only drive X, one of D to K (X or X:)", take_drive};
const cli_option opt_all{"--all", nullptr, "ask every drive and print each answer code", take_flag<&cli_request::all>};
const cli_option opt_force{"--force", nullptr, "upgrade also when the firmware identities differ", take_flag<&cli_request::force>};
const cli_option opt_mcu{"--mcu", nullptr, "send the frame of \"mcu进入boot\"", take_flag<&cli_request::mcu>};
const cli_option opt_require{"--require", "JOB", "exit with the code of JOB's verdict (upgrade or boot)",
                             take_require};

} // namespace

const std::vector<const cli_option *> &cli_program_options()
{
    static const std::vector<const cli_option *> options = {&opt_help, &opt_version};
    return options;
}

const std::vector<cli_command> &cli_commands()
{
    static const std::vector<cli_command> table = {
        {"info", "IMAGE", "an image file", {&opt_json, &opt_library},
         "load the image through the library; print its path, checksum, chip\n"
         "identity (PID) and firmware identity (VID)",
         with_library<cmd_info>},
        {"query", nullptr, nullptr, {&opt_all, &opt_drive, &opt_json, &opt_library},
         "ask the drives D: to K: and print the first that answers and the\n"
         "device's identities; --all asks every drive and prints each answer code",
         with_library<cmd_query>, check_query},
        {"upgrade", "IMAGE", "an image file", {&opt_force, &opt_drive, &opt_json, &opt_library},
         "the window's upgrade: the lock of one upgrade at a time on this machine,\n"
         "the image, the first drive that answers (or drive X only), the chip rule,\n"
         "the firmware rule (--force lifts it; never the chip rule), then the\n"
         "upgrade",
         with_library<cmd_upgrade>},
        {"boot", nullptr, nullptr, {&opt_mcu, &opt_json},
         "send the \"进入boot\" command (--mcu: \"mcu进入boot\") to the device the\n"
         "window's buttons would find",
         cmd_boot},
        {"check", nullptr, nullptr, {&opt_require, &opt_json, &opt_library},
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
