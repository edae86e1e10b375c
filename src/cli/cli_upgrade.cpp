#include "cli_upgrade.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "cli_commands.h"
#include "cli_progress.h"
#include "cli_record.h"
#include "cli_wait.h"
#include "diag.h"
#include "upgrade_lock.h"
#include "platform/console.h"

namespace {

progress_style progress_style_of(const cli_request &req)
{
    if (req.progress_json)
        return progress_style::json;
    if (req.quiet)
        return progress_style::none;
    return stream_is_terminal(stderr) ? progress_style::redraw : progress_style::lines;
}

// The command line's side of the upgrade's steps.
class cli_front : public upgrade_front
{
public:
    cli_front(const orv_firmware_dll &dll, const cli_request &req, bool bench)
        : dll_(dll), req_(req), print_(!req.json && !bench), progress_(progress_style_of(req))
    {
    }
    void image_loaded() override
    {
        if (print_ && !dll_.file_name.isEmpty())
            print_image(dll_);
    }
    void drive_answered() override
    {
        if (print_)
            print_device(found_device(dll_));
    }
    bool forced() const override { return req_.force; }
    void progress(int percent) override { progress_.show(percent); }
    void finish() { progress_.finish(); }
    int last_progress() const { return progress_.last(); }

private:
    const orv_firmware_dll &dll_;
    const cli_request &req_;
    bool print_;
    cli_progress progress_;
};

bool reports_image(const orv_firmware_dll &lib, const drive_answer &a)
{
    return a.code == 0 && a.pid == lib.ufw_pid && a.vid == lib.ufw_vid;
}

// --verify: the drive asked until it reports the image's identities, or
// the time is up (the device may restart first and drop off its drive for
// a while). The lines of the last question are written.
void verify(const cli_request &req, orv_firmware_dll &lib, device_upgrade &u)
{
    u.verify_asked = true;
    const char drive = u.out.drive;
    bool said = false;
    QStringList lines;
    const wait_end end = poll_until(
        [&] {
            std::vector<drive_answer> asked;
            query_drives(lib, drive, &asked);
            u.after = asked.empty() ? drive_answer{drive, -1, {}, {}} : asked.front();
            if (reports_image(lib, u.after))
                return true;
            if (!said)
                say_waiting(*req.verify_ms, QStringLiteral("drive %1: to report chip %2, firmware %3")
                                                .arg(QLatin1Char(drive))
                                                .arg(lib.ufw_pid, lib.ufw_vid));
            said = true;
            return false;
        },
        req.verify_ms, &lines);
    for (const QString &line : lines)
        diag_line({line});
    u.verified = end == wait_end::found;
    u.verify_interrupted = end == wait_end::interrupted;
}

QJsonObject ids_json(const drive_answer &a)
{
    return {{QStringLiteral("pid"), a.pid}, {QStringLiteral("vid"), a.vid}};
}

QString sha256_of(const orv_firmware_dll &lib)
{
    // In pieces: an image reaches 4 GiB, a byte array's length 2 GiB.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const char *at = lib.image_data();
    for (std::size_t left = lib.image_size(); left > 0;) {
        const int n = static_cast<int>(std::min<std::size_t>(left, std::size_t(1) << 20));
        hash.addData(QByteArray::fromRawData(at, n));
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The record's line of one upgrade that reached a drive (docs/json.md,
// "The record").
QByteArray record_line(const cli_request &req, const orv_firmware_dll &lib, const device_upgrade &u)
{
    QJsonObject o = record_frame(u.started);
    o[QStringLiteral("image")] =
        QJsonObject{{QStringLiteral("path"), json_text(QDir::toNativeSeparators(QFileInfo(user_path(req.image)).absoluteFilePath()))},
                    {QStringLiteral("sha256"), sha256_of(lib)},
                    {QStringLiteral("checksum"), lib.ufw_crc32 ? QJsonValue(*lib.ufw_crc32) : QJsonValue()},
                    {QStringLiteral("pid"), lib.ufw_pid},
                    {QStringLiteral("vid"), lib.ufw_vid}};
    o[QStringLiteral("drive")] = QString(QLatin1Char(u.before.drive));
    o[QStringLiteral("device_before")] = ids_json(u.before);
    if (u.verify_asked)
        o[QStringLiteral("device_after")] = u.after.code == 0 ? QJsonValue(ids_json(u.after)) : QJsonValue();
    o[QStringLiteral("force")] = req.force;
    const cli_verdict v = upgrade_verdict(req, lib, u);
    o[QStringLiteral("result")] = QLatin1String(cli_exit_of(v.code).name);
    o[QStringLiteral("exit_code")] = status(v.code);
    if (u.out.what == upgrade_outcome::kind::upgraded || u.out.what == upgrade_outcome::kind::upgrade_failed)
        o[QStringLiteral("upgrade_code")] = u.out.code;
    if (v.library_code)
        o[QStringLiteral("library_code")] = *v.library_code;
    o[QStringLiteral("duration_ms")] = u.duration_ms;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

cli_verdict verdict(cli_exit code, const QString &message, const QString &reason, std::optional<int> library_code = {})
{
    return {code, message, reason, library_code};
}

} // namespace

device_upgrade upgrade_one(const cli_request &req, orv_firmware_dll &lib, std::optional<char> only, bool bench,
                           record_file *record)
{
    device_upgrade u;
    u.started = QDateTime::currentDateTimeUtc();
    QElapsedTimer timer;
    timer.start();

    upgrade_request request;
    request.image = user_path(req.image);
    request.drive = only;
    request.image_must_load = true;
    {
        cli_front front(lib, req, bench);
        interrupt_watch::device_running(true);
        u.out = run_upgrade(lib, request, front);
        interrupt_watch::device_running(false);
        front.finish();
        u.last_progress = front.last_progress();
    }
    u.held = take_held_interrupt();
    if (u.out.drive != 0)
        u.before = found_device(lib);

    if (u.out.what == upgrade_outcome::kind::upgraded && req.verify_ms) {
        // One upgrade alone: an interrupt ends the wait, not the program,
        // so that the result still goes out (the bench watches already).
        std::optional<interrupt_watch> watch;
        if (!bench)
            watch.emplace();
        verify(req, lib, u);
        if (watch)
            cli_hold_interrupt(interrupt_watch::caught());
    }
    u.duration_ms = timer.elapsed();

    if (record && u.out.drive != 0 && !record->append(record_line(req, lib, u))) {
        cli_say(QStringLiteral("write error: the record %1 could not be written: %2")
                    .arg(QDir::toNativeSeparators(record->path()), record->error()));
        cli_record_lost();
    }
    return u;
}

cli_verdict upgrade_verdict(const cli_request &req, const orv_firmware_dll &lib, const device_upgrade &u)
{
    using kind = upgrade_outcome::kind;
    const QString drive = QString(QLatin1Char(u.before.drive));
    switch (u.out.what) {
    case kind::upgraded: {
        const QString wrote = QStringLiteral("wrote firmware %1 to drive %2:").arg(lib.ufw_vid, drive);
        if (!u.verify_asked)
            return verdict(cli_exit::ok, wrote + QStringLiteral(", not read back (--verify asks the device again)"), {});
        const QString reports = QStringLiteral("chip %1, firmware %2").arg(u.after.pid, u.after.vid);
        if (u.verified)
            return verdict(cli_exit::ok, wrote + QStringLiteral(", read back: the device reports ") + reports, {});
        const QString failed = QStringLiteral("verify failed: firmware %1 was written to drive %2:, but ").arg(lib.ufw_vid, drive);
        if (u.after.code == 0)
            return verdict(cli_exit::verify_failed,
                           failed + QStringLiteral("the device reports %1 (the image holds chip %2, firmware %3)")
                                        .arg(reports, lib.ufw_pid, lib.ufw_vid),
                           QStringLiteral("the device reports ") + reports);
        const QString within = seconds_text(*req.verify_ms);
        if (u.verify_interrupted)
            return verdict(cli_exit::verify_failed,
                           failed + QStringLiteral("an interrupt ended the wait for its answer"),
                           QStringLiteral("interrupted"));
        return verdict(cli_exit::verify_failed,
                       failed + QStringLiteral("the drive did not answer within %1").arg(within),
                       QStringLiteral("no answer within %1 (the library answered %2)").arg(within).arg(u.after.code),
                       u.after.code);
    }
    case kind::lock_refused:
        return verdict(cli_exit::lock_held, u.out.refusal, u.out.refusal);
    case kind::lock_unusable:
        return verdict(cli_exit::lock_unusable, u.out.refusal, u.out.refusal);
    case kind::image_rejected:
        return image_verdict(lib, user_path(req.image));
    case kind::no_drive: {
        const std::optional<char> only =
            u.out.answers.size() == 1 ? std::optional<char>(u.out.answers.front().drive) : std::nullopt;
        return no_drive_verdict(u.out.answers, only, req.each ? std::nullopt : req.wait_ms);
    }
    case kind::chip_mismatch:
        return verdict(cli_exit::chip_mismatch,
                       QStringLiteral("chip mismatch: the image is for chip %1, the device on %2: is chip %3; this is "
                                      "never overridden")
                           .arg(lib.ufw_pid, drive, u.before.pid),
                       QStringLiteral("chip %1 is not chip %2").arg(lib.ufw_pid, u.before.pid));
    case kind::firmware_mismatch:
        return verdict(cli_exit::firmware_mismatch,
                       QStringLiteral("firmware mismatch: the image holds firmware %1, the device on %2: reports %3; "
                                      "--force upgrades all the same")
                           .arg(lib.ufw_vid, drive, u.before.vid),
                       QStringLiteral("firmware %1 is not firmware %2").arg(lib.ufw_vid, u.before.vid));
    case kind::upgrade_failed:
        return verdict(cli_exit::upgrade_failed,
                       QStringLiteral("upgrade failed: the library returned %1 for drive %2:").arg(u.out.code).arg(drive),
                       QStringLiteral("ORV_upgradeDevice returned %1").arg(u.out.code), u.out.code);
    }
    return verdict(cli_exit::internal, QStringLiteral("unknown upgrade outcome"), QStringLiteral("unknown upgrade outcome"));
}

void put_upgrade_json(const cli_request &req, const orv_firmware_dll &lib, const device_upgrade &u,
                      cli_result &result)
{
    using kind = upgrade_outcome::kind;
    QJsonObject &o = result.object();
    o[QStringLiteral("force")] = req.force;
    const bool lock_failed = u.out.what == kind::lock_refused || u.out.what == kind::lock_unusable;
    if (lock_failed)
        o[QStringLiteral("lock")] = QJsonObject{{QStringLiteral("path"), QDir::toNativeSeparators(upgrade_lock::path())},
                                                {QStringLiteral("holder"), holder_json(u.out.holder)}};
    else
        o[QStringLiteral("image")] = image_json(lib, user_path(req.image));
    if (u.out.what != kind::image_rejected && !lock_failed)
        o[QStringLiteral("answers")] = answers_json(u.out.answers);
    if (u.out.drive != 0)
        o[QStringLiteral("device_before")] = device_json(u.before);
    if (u.out.what == kind::upgraded || u.out.what == kind::upgrade_failed) {
        o[QStringLiteral("upgrade_code")] = u.out.code;
        o[QStringLiteral("progress")] = u.last_progress;
        o[QStringLiteral("interrupt_held")] = u.held != 0;
    }
    if (u.verify_asked) {
        o[QStringLiteral("verified")] = u.verified;
        o[QStringLiteral("device_after")] = u.after.code == 0 ? QJsonValue(device_json(u.after)) : QJsonValue();
    }
}

int cmd_upgrade(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    std::unique_ptr<record_file> record;
    if (!req.record.isEmpty()) {
        record = std::make_unique<record_file>(user_path(req.record));
        if (!record->is_open())
            return result.end(verdict(cli_exit::usage,
                                      QStringLiteral("the record file %1 cannot be opened for appending: %2")
                                          .arg(QDir::toNativeSeparators(record->path()), record->error()),
                                      record->error()));
    }
    if (req.each || req.wait_ms) {
        // The image first: one the library refuses ends the command at once,
        // not once a device has come.
        lib.load_ufw(user_path(req.image));
        if (lib.file_name.isEmpty()) {
            device_upgrade u;
            u.out.what = upgrade_outcome::kind::image_rejected;
            put_upgrade_json(req, lib, u, result);
            return result.end(upgrade_verdict(req, lib, u));
        }
    }
    if (req.each)
        return run_bench(req, lib, record.get(), result);

    wait_for_drive(lib, req.drive, req.wait_ms);
    const device_upgrade u = upgrade_one(req, lib, req.drive, false, record.get());
    cli_hold_interrupt(u.held);
    put_upgrade_json(req, lib, u, result);
    const cli_verdict v = upgrade_verdict(req, lib, u);
    if (v.code == cli_exit::ok && !req.json)
        result_line(QStringLiteral("upgrade: done, ") + v.message);
    return result.end(v);
}
