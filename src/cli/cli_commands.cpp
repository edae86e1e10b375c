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
#include "cli_progress.h"
#include "diag.h"
#include "orv_firmware_dll.h"
#include "upgrade_rules.h"
#include "usb_thread.h"
#include "win_console.h"

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

namespace {

const QString program = QStringLiteral("orv_upgrade_cli");

// A message for the user, on standard error.
void say(const QString &text)
{
    diag_error_line(program + QStringLiteral(": ") + text);
}

int status(cli_exit code)
{
    return static_cast<int>(code);
}

// A path the user gave, taken from the folder the user called the program
// from: the Linux launcher starts it in the folder that holds the library
// and names the caller's folder in ORV_CALLER_DIR.
QString user_path(const QString &path)
{
    const QString caller = qEnvironmentVariable("ORV_CALLER_DIR");
    if (caller.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(caller).absoluteFilePath(path);
}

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

// Why the last load did not get through, for a message.
QString load_failure(const orv_firmware_dll &dll, const QString &path)
{
    if (dll.load_reached == orv_firmware_dll::load_step::read)
        return QStringLiteral("image rejected: %1 could not be read (the line above says why)").arg(path);
    return QStringLiteral("image rejected: the library refused %1 at %2 with code %3")
        .arg(path, QLatin1String(load_step_name(dll.load_reached)))
        .arg(dll.load_code);
}

QJsonObject image_json(const orv_firmware_dll &dll, const QString &path)
{
    QJsonObject o;
    o[QStringLiteral("path")] = path;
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

// One command's result: the exit code, and with --json the object that
// goes to standard output in one line.
class cli_result
{
public:
    cli_result(const QString &command, bool json) : json_(json)
    {
        obj_[QStringLiteral("command")] = command;
    }

    QJsonObject &object() { return obj_; }

    // Ends the command: the message (if any) on standard error, the object
    // on standard output with --json.
    int end(cli_exit code, const QString &message = {})
    {
        if (!message.isEmpty())
            say(message);
        if (json_) {
            obj_[QStringLiteral("result")] = QLatin1String(cli_exit_of(code).name);
            obj_[QStringLiteral("exit_code")] = status(code);
            if (!message.isEmpty())
                obj_[QStringLiteral("message")] = message;
            result_line(QString::fromUtf8(QJsonDocument(obj_).toJson(QJsonDocument::Compact)));
        }
        return status(code);
    }

private:
    bool json_;
    QJsonObject obj_;
};

// Loads the firmware library as the window does; a failure is reported as
// the window reports it, without a message box.
std::unique_ptr<orv_firmware_dll> load_library(const cli_request &req)
{
    if (req.library.isEmpty())
        return std::make_unique<orv_firmware_dll>();
    return std::make_unique<orv_firmware_dll>(user_path(req.library));
}

int cmd_info(orv_firmware_dll &dll, const cli_request &req)
{
    cli_result result(req.command, req.json);
    const QString path = user_path(req.image);
    dll.load_ufw(path);
    result.object()[QStringLiteral("image")] = image_json(dll, path);
    if (dll.file_name.isEmpty())
        return result.end(cli_exit::image_rejected, load_failure(dll, path));
    if (!req.json)
        print_image(dll);
    return result.end(cli_exit::ok);
}

QString no_drive_message(const std::optional<char> &only)
{
    if (only)
        return QStringLiteral("no drive answered: %1: was asked (without --drive, D: to K: are asked)")
            .arg(QLatin1Char(*only));
    return QStringLiteral("no drive answered: D: to K: were asked; is the device attached and shown as a drive?");
}

int cmd_query(orv_firmware_dll &dll, const cli_request &req)
{
    cli_result result(req.command, req.json);
    if (!req.all) {
        const std::optional<char> drive = query_drives(dll, req.drive);
        if (!drive)
            return result.end(cli_exit::no_drive, no_drive_message(req.drive));
        result.object()[QStringLiteral("device")] = device_json(found_device(dll));
        if (!req.json)
            print_device(found_device(dll));
        return result.end(cli_exit::ok);
    }

    // Every drive, each answer code; the first that answers is the one the
    // window and an upgrade take.
    const std::vector<drive_answer> answers = query_every_drive(dll);
    QJsonArray list;
    for (const drive_answer &a : answers) {
        QString line = QStringLiteral("%1: %2").arg(QLatin1Char(a.drive)).arg(a.code);
        if (a.code == 0)
            line += QStringLiteral(" chip (PID) %1, firmware (VID) %2").arg(a.pid, a.vid);
        list.append(drive_answer_json(a));
        if (!req.json)
            result_line(line);
    }
    result.object()[QStringLiteral("answers")] = list;
    const drive_answer *first = first_answering(answers);
    if (!first)
        return result.end(cli_exit::no_drive, no_drive_message(std::nullopt));
    result.object()[QStringLiteral("device")] = device_json(*first);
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

int cmd_upgrade(orv_firmware_dll &dll, const cli_request &req)
{
    using kind = upgrade_outcome::kind;
    cli_result result(req.command, req.json);
    QJsonObject &o = result.object();
    const QString path = user_path(req.image);

    upgrade_request request;
    request.image = path;
    request.drive = req.drive;
    request.image_must_load = true;
    cli_front front(dll, req);
    const upgrade_outcome out = run_upgrade(dll, request, front);
    front.finish();
    const int held = take_held_interrupt();

    o[QStringLiteral("force")] = req.force;
    if (out.what != kind::lock_refused)
        o[QStringLiteral("image")] = image_json(dll, path);
    if (out.drive != 0)
        o[QStringLiteral("device")] = device_json(found_device(dll));
    if (out.what == kind::upgraded || out.what == kind::upgrade_failed) {
        o[QStringLiteral("upgrade_code")] = out.code;
        o[QStringLiteral("progress")] = front.last_progress();
        o[QStringLiteral("interrupt_held")] = held != 0;
    }

    switch (out.what) {
    case kind::upgraded:
        if (!req.json)
            result_line(QStringLiteral("upgrade: done, drive %1: now holds firmware %2").arg(dll.dev_drv, dll.ufw_vid));
        return result.end(cli_exit::ok);
    case kind::lock_refused:
        return result.end(cli_exit::lock_held, out.refusal);
    case kind::image_rejected:
        return result.end(cli_exit::image_rejected, load_failure(dll, path));
    case kind::no_drive:
        return result.end(cli_exit::no_drive, no_drive_message(req.drive));
    case kind::chip_mismatch:
        return result.end(cli_exit::chip_mismatch,
                          QStringLiteral("chip mismatch: the image is for chip %1, the device on %2: is chip %3; "
                                         "this is never overridden")
                              .arg(dll.ufw_pid, dll.dev_drv, dll.dev_pid));
    case kind::firmware_mismatch:
        return result.end(cli_exit::firmware_mismatch,
                          QStringLiteral("firmware mismatch: the image holds firmware %1, the device on %2: "
                                         "reports %3; --force upgrades all the same")
                              .arg(dll.ufw_vid, dll.dev_drv, dll.dev_vid));
    case kind::upgrade_failed:
        return result.end(cli_exit::upgrade_failed,
                          QStringLiteral("upgrade failed: the library returned %1 for drive %2:")
                              .arg(out.code)
                              .arg(dll.dev_drv));
    }
    return result.end(cli_exit::internal, QStringLiteral("unknown upgrade outcome"));
}

int cmd_boot(const cli_request &req)
{
    // The boot buttons' channel, search and ways.
    usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
    const boot_target target = req.mcu ? boot_target::mcu : boot_target::device;
    const boot_outcome out = run_boot(channel, target);
    switch (out.what) {
    case boot_outcome::kind::sent:
        result_line(boot_result_text(target, true));
        return status(cli_exit::ok);
    case boot_outcome::kind::no_device:
        say(boot_result_text(target, false)
            + QStringLiteral(": no device of vendor 413d (product %1) with its OUT endpoint 0x03 was found")
                  .arg(boot_pids_text(QStringLiteral(" or "))));
        return status(cli_exit::boot_no_device);
    case boot_outcome::kind::not_sent:
        break;
    }
    say(boot_result_text(target, false)
        + QStringLiteral(": the device was found but the report was not sent (the lines above say why)"));
    return status(cli_exit::boot_not_sent);
}

bool takes_image(const QString &command)
{
    return command == QLatin1String("info") || command == QLatin1String("upgrade");
}

} // namespace

QJsonObject drive_answer_json(const drive_answer &a)
{
    QJsonObject o{{QStringLiteral("drive"), QString(QLatin1Char(a.drive))}, {QStringLiteral("library_code"), a.code}};
    if (a.code == 0) {
        o[QStringLiteral("pid")] = a.pid;
        o[QStringLiteral("vid")] = a.vid;
    }
    return o;
}

QString boot_pids_text(const QString &last_separator)
{
    QStringList ids;
    for (uint16_t pid : m_pid_list)
        ids << QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0'));
    const QString last = ids.takeLast();
    return ids.join(QStringLiteral(", ")) + last_separator + last;
}

cli_request parse_cli(const QStringList &args, QString &error)
{
    static const QStringList commands = {QStringLiteral("info"), QStringLiteral("query"), QStringLiteral("upgrade"),
                                         QStringLiteral("boot"), QStringLiteral("check")};
    cli_request req;
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const auto value = [&](const char *option) -> std::optional<QString> {
            if (i + 1 >= args.size()) {
                error = QStringLiteral("%1 needs a value").arg(QLatin1String(option));
                return std::nullopt;
            }
            return args.at(++i);
        };
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            req.help = true;
        } else if (a == QLatin1String("--version")) {
            req.version = true;
        } else if (a == QLatin1String("--json")) {
            req.json = true;
        } else if (a == QLatin1String("--all")) {
            req.all = true;
        } else if (a == QLatin1String("--force")) {
            req.force = true;
        } else if (a == QLatin1String("--mcu")) {
            req.mcu = true;
        } else if (a == QLatin1String("--library")) {
            const auto v = value("--library");
            if (!v)
                return req;
            req.library = *v;
        } else if (a == QLatin1String("--drive")) {
            const auto v = value("--drive");
            if (!v)
                return req;
            req.drive = drive_letter(*v);
            if (!req.drive) {
                error = QStringLiteral("--drive takes one of the drives D to K, not %1").arg(*v);
                return req;
            }
        } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            error = QStringLiteral("unknown option %1").arg(a);
            return req;
        } else {
            if (a == QLatin1String("--")) {
                positional += args.mid(i + 1);
                break;
            }
            positional += a;
        }
    }
    if (req.help || req.version)
        return req;
    if (positional.isEmpty()) {
        error = QStringLiteral("no command given");
        return req;
    }
    req.command = positional.takeFirst();
    if (!commands.contains(req.command)) {
        error = QStringLiteral("unknown command %1").arg(req.command);
        return req;
    }
    if (takes_image(req.command)) {
        if (positional.isEmpty()) {
            error = QStringLiteral("%1 needs an image file").arg(req.command);
            return req;
        }
        req.image = positional.takeFirst();
    }
    if (!positional.isEmpty()) {
        error = QStringLiteral("unexpected argument %1").arg(positional.first());
        return req;
    }
    // Each option belongs to its commands.
    const auto only_for = [&](bool set, const char *option, std::initializer_list<const char *> cmds) {
        if (!set || !error.isEmpty())
            return;
        for (const char *c : cmds)
            if (req.command == QLatin1String(c))
                return;
        error = QStringLiteral("%1 does not go with %2").arg(QLatin1String(option), req.command);
    };
    only_for(req.all, "--all", {"query"});
    only_for(req.force, "--force", {"upgrade"});
    only_for(req.drive.has_value() && !req.all, "--drive", {"query", "upgrade"});
    only_for(req.drive.has_value() && req.all, "--drive with --all", {});
    only_for(req.mcu, "--mcu", {"boot"});
    only_for(req.json, "--json", {"info", "query", "upgrade", "check"});
    only_for(!req.library.isEmpty(), "--library", {"info", "query", "upgrade", "check"});
    return req;
}

QString cli_help()
{
    QString text = QStringLiteral(
        "usage: orv_upgrade_cli COMMAND [OPTIONS]\n"
        "\n"
        "The upgrade tool's jobs from a script: the same firmware library, lock and rules as the window.\n"
        "\n"
        "commands:\n"
        "  info IMAGE [--json]             load the image through the library; print its path, checksum,\n"
        "                                  chip identity (PID) and firmware identity (VID)\n"
        "  query [--all] [--drive X] [--json]\n"
        "                                  ask the drives D: to K: and print the first that answers and\n"
        "                                  the device's identities; --all asks every drive and prints\n"
        "                                  each answer code\n"
        "  upgrade IMAGE [--force] [--drive X] [--json]\n"
        "                                  the window's upgrade: the lock, the image, the first drive that\n"
        "                                  answers (or drive X only), the chip rule, the firmware rule\n"
        "                                  (--force lifts it; never the chip rule), then the upgrade\n"
        "  boot [--mcu]                    send the \"进入boot\" command (--mcu: \"mcu进入boot\") to the\n"
        "                                  device the window's buttons would find\n"
        "  check [--json]                  report what stands between this machine and an upgrade;\n"
        "                                  sends nothing to the device, writes no file\n"
        "\n"
        "options:\n"
        "  --library FILE                  the firmware library to load (default: the working folder's\n"
        "                                  orv_firmware_upgrade_x64.dll)\n"
        "  --json                          one JSON object on standard output\n"
        "  --help, -h                      this text\n"
        "  --version                       the program's version\n"
        "\n"
        "Results go to standard output; the diagnostic lines and messages go to standard error.\n"
        "An interrupt (Ctrl-C, SIGTERM, closing the console) during the library's upgrade call is held\n"
        "until the call has returned; before it, it ends the program at once.\n"
        "\n"
        "exit codes:\n");
    for (const cli_exit_info &info : cli_exit_table)
        text += QStringLiteral("  %1  %2\n").arg(static_cast<int>(info.code), 2).arg(QLatin1String(info.text));
    return text;
}

int run_cli(const QStringList &args)
{
    diag_lines_to_stderr(true);
    QString error;
    const cli_request req = parse_cli(args, error);
    if (!error.isEmpty()) {
        say(error + QStringLiteral(" (orv_upgrade_cli --help lists the commands)"));
        return status(cli_exit::usage);
    }
    if (req.help) {
        console_write_text(stdout, cli_help());
        return status(cli_exit::ok);
    }
    if (req.version) {
        result_line(QStringLiteral("orv_upgrade_cli %1").arg(QLatin1String(ORV_PROJECT_VERSION)));
        return status(cli_exit::ok);
    }

    try {
        if (req.command == QLatin1String("boot"))
            return cmd_boot(req);
        if (req.command == QLatin1String("check"))
            return run_check(req);
        std::unique_ptr<orv_firmware_dll> dll;
        try {
            dll = load_library(req);
        } catch (const firmware_library_error &e) {
            // The window's words, as the window writes them.
            for (const QString &line : e.text().lines())
                diag_error_line(line);
            cli_result result(req.command, req.json);
            result.object()[QStringLiteral("message")] = e.text().en;
            result.object()[QStringLiteral("message_zh")] = e.text().zh;
            return result.end(cli_exit::library);
        }
        if (req.command == QLatin1String("info"))
            return cmd_info(*dll, req);
        if (req.command == QLatin1String("query"))
            return cmd_query(*dll, req);
        return cmd_upgrade(*dll, req);
    } catch (const std::exception &e) {
        say(QStringLiteral("unexpected error: ") + QString::fromUtf8(e.what()));
        return status(cli_exit::internal);
    }
}
