// upgrade --each: the bench. It waits for a drive to answer, upgrades the
// device there and waits for the next. A drive stays taken while it answers,
// so an attached device is never upgraded twice; it is free again once it
// stops answering (the device was unplugged). The rules are run_upgrade's.

#include <QDateTime>

#include <set>

#include "cli_commands.h"
#include "cli_upgrade.h"
#include "cli_wait.h"
#include "diag.h"

namespace {

enum class device_class { upgraded, refused, failed };

device_class class_of(cli_exit code)
{
    switch (code) {
    case cli_exit::ok:
        return device_class::upgraded;
    case cli_exit::chip_mismatch:
    case cli_exit::firmware_mismatch:
        return device_class::refused;
    default:
        return device_class::failed;
    }
}

QString ids_text(const drive_answer &a)
{
    return QStringLiteral("chip %1 firmware %2").arg(a.pid, a.vid);
}

QString after_text(const orv_firmware_dll &lib, const device_upgrade &u)
{
    using kind = upgrade_outcome::kind;
    if (u.verify_asked)
        return u.after.code == 0 ? ids_text(u.after) + QStringLiteral(" (read back)") : QStringLiteral("no answer");
    if (u.out.what == kind::upgraded)
        return QStringLiteral("firmware %1 (written, not read back)").arg(lib.ufw_vid);
    if (u.out.what == kind::upgrade_failed)
        return QStringLiteral("unknown");
    return QStringLiteral("unchanged");
}

// One line per device: when its upgrade began (UTC), its drive, the
// result, how long it took, and its identities before and after.
QString bench_line(const orv_firmware_dll &lib, char drive, const device_upgrade &u, const cli_verdict &v)
{
    QString result;
    switch (class_of(v.code)) {
    case device_class::upgraded:
        result = QStringLiteral("upgraded");
        break;
    case device_class::refused:
        result = v.code == cli_exit::chip_mismatch ? QStringLiteral("refused (chip mismatch)")
                                                   : QStringLiteral("refused (firmware mismatch, --force upgrades it)");
        break;
    case device_class::failed:
        result = QStringLiteral("failed (%1: %2)").arg(QLatin1String(cli_exit_of(v.code).name), v.reason);
        break;
    }
    return QStringLiteral("%1 %2: %3 in %4 s; before %5, after %6")
        .arg(u.started.toString(Qt::ISODate), QString(QLatin1Char(drive)), result,
             QString::number(u.duration_ms / 1000.0, 'f', 1),
             u.before.drive != 0 ? ids_text(u.before) : QStringLiteral("unknown"), after_text(lib, u));
}

} // namespace

int run_bench(const cli_request &req, orv_firmware_dll &lib, record_file *record, cli_result &result)
{
    interrupt_watch watch;
    std::set<char> taken; // drives whose device was handled and still answers
    int counts[3] = {};
    int devices = 0;
    std::optional<cli_verdict> first_failure;
    std::optional<cli_verdict> fatal;
    bool wait_ran_out = false;
    int held = 0;
    const QString where = req.drive ? QStringLiteral("drive %1:").arg(QLatin1Char(*req.drive))
                                    : QStringLiteral("D: to K:");
    cli_say(QStringLiteral("bench: waiting for a device on %1 (Ctrl-C ends the bench)").arg(where));

    while (!req.count || devices < *req.count) {
        char next = 0;
        const wait_end end = poll_until(
            [&] {
                std::vector<drive_answer> answers;
                if (req.drive)
                    query_drives(lib, req.drive, &answers);
                else
                    answers = query_every_drive(lib);
                next = 0;
                for (const drive_answer &a : answers) {
                    if (a.code != 0)
                        taken.erase(a.drive);
                    else if (next == 0 && taken.count(a.drive) == 0)
                        next = a.drive;
                }
                return next != 0;
            },
            req.wait_ms);
        if (end == wait_end::interrupted)
            break;
        if (end == wait_end::timed_out) {
            wait_ran_out = true;
            break;
        }

        ++devices;
        const device_upgrade u = upgrade_one(req, lib, next, true, record);
        taken.insert(next);
        cli_result line(req);
        put_upgrade_json(req, lib, u, line);
        line.object()[QStringLiteral("each")] = QStringLiteral("device");
        line.object()[QStringLiteral("time")] = u.started.toString(Qt::ISODateWithMs);
        line.object()[QStringLiteral("duration_ms")] = u.duration_ms;
        const cli_verdict v = upgrade_verdict(req, lib, u);
        if (!req.json)
            result_line(bench_line(lib, next, u, v));
        line.end(v);
        ++counts[static_cast<int>(class_of(v.code))];
        if (v.code != cli_exit::ok && !first_failure)
            first_failure = v;
        held = u.held;
        if (held != 0 || interrupt_watch::caught() != 0)
            break;
        if (v.code == cli_exit::lock_unusable || v.code == cli_exit::image_rejected) {
            fatal = v; // every next device would end so too
            break;
        }
        if (!req.count || devices < *req.count)
            cli_say(QStringLiteral("%1: unplug the device; waiting for the next on %2").arg(QLatin1Char(next)).arg(where));
    }
    const int interrupt = held != 0 ? held : interrupt_watch::caught();
    cli_hold_interrupt(interrupt);

    const QString tally = QStringLiteral("%1 upgraded, %2 refused, %3 failed").arg(counts[0]).arg(counts[1]).arg(counts[2]);
    QJsonObject &o = result.object();
    o[QStringLiteral("each")] = QStringLiteral("summary");
    o[QStringLiteral("upgraded")] = counts[0];
    o[QStringLiteral("refused")] = counts[1];
    o[QStringLiteral("failed")] = counts[2];
    o[QStringLiteral("interrupted")] = interrupt != 0;
    if (!req.json)
        result_line(QStringLiteral("bench: ") + tally);

    cli_verdict v;
    if (fatal) {
        v = *fatal;
        v.message = QStringLiteral("bench: %1; it ended: %2").arg(tally, fatal->message);
    } else if (first_failure) {
        v = *first_failure;
        v.message = QStringLiteral("bench: %1; not every device was upgraded").arg(tally);
    } else if (wait_ran_out && (devices == 0 || (req.count && devices < *req.count))) {
        v.code = cli_exit::no_drive;
        v.reason = QStringLiteral("no drive answered within %1").arg(seconds_text(*req.wait_ms));
        v.message = QStringLiteral("bench: %1; no next device within %2%3")
                        .arg(tally, seconds_text(*req.wait_ms),
                             req.count ? QStringLiteral(" (%1 of --count %2)").arg(devices).arg(*req.count) : QString());
    } else {
        v.message = QStringLiteral("bench: ") + tally;
    }
    return result.end(v);
}
