/*
 * Carries out an upgrade as a fixed sequence: take the lock, load the image, find a drive that
 * answers, compare ids, then make the upgrade call. Each step that fails returns at once with its
 * reason in the outcome. The library object carries state between the steps, with the image's ids
 * and the last queried device's ids read from its fields, so the order matters.
 */
#include "upgrade_rules.h"

#include "diag.h"
#include "platform/console.h"
#include "upgrade_lock.h"

bool is_queried_drive(char letter)
{
    return letter >= first_drive && letter <= last_drive;
}

namespace {

drive_answer ask(orv_firmware_dll &dll, char letter)
{
    drive_answer a;
    a.drive = letter;
    // The ids are copied only after code 0, and right away, since they lie in fields of the
    // library object that the next query shares.
    a.code = dll.find_dev(letter);
    if (a.code == 0) {
        a.pid = dll.dev_pid;
        a.vid = dll.dev_vid;
    }
    return a;
}

} // namespace

// Stops at the first drive that answers, so the library's device ids are still that drive's when
// run_upgrade compares them. `asked` also receives the drives that failed before it. A letter in
// `only` outside the range matches nothing and gives nullopt.
std::optional<char> query_drives(orv_firmware_dll &dll, std::optional<char> only, std::vector<drive_answer> *asked)
{
    for (char letter = first_drive; letter <= last_drive; ++letter) {
        if (only && *only != letter)
            continue;
        const drive_answer a = ask(dll, letter);
        if (asked)
            asked->push_back(a);
        if (a.code == 0) {
            diag_line({QStringLiteral("findded usb drv:"), QString(QLatin1Char(letter))});
            return letter;
        }
    }
    return std::nullopt;
}

// Goes on after a drive has answered, unlike query_drives; the ids belonging to each drive are
// therefore in its answer.
std::vector<drive_answer> query_every_drive(orv_firmware_dll &dll)
{
    std::vector<drive_answer> answers;
    for (char letter = first_drive; letter <= last_drive; ++letter)
        answers.push_back(ask(dll, letter));
    return answers;
}

// The pointer leads into `answers` and is valid only as long as that vector is unchanged; null
// when no drive answered.
const drive_answer *first_answering(const std::vector<drive_answer> &answers)
{
    for (const drive_answer &a : answers)
        if (a.code == 0)
            return &a;
    return nullptr;
}

upgrade_outcome run_upgrade(orv_firmware_dll &dll, const upgrade_request &request, upgrade_front &front)
{
    using kind = upgrade_outcome::kind;
    upgrade_outcome out;

    // One upgrade at a time on the machine, among every instance of the
    // tool of every user, taken before any library call and held until the
    // upgrade call has returned.
    const upgrade_lock lock;
    if (!lock.held()) {
        diag_line({QStringLiteral("升级出错!"), lock.refusal()});
        out.what = lock.status() == upgrade_lock::state::busy ? kind::lock_refused : kind::lock_unusable;
        out.refusal = lock.refusal();
        out.holder = lock.holder();
        return out;
    }

    dll.load_ufw(request.image);
    front.image_loaded();
    // An empty file_name after loading counts as a rejected image, but only if the request insists
    // on one; otherwise the run goes on to the query.
    if (request.image_must_load && dll.file_name.isEmpty()) {
        out.what = kind::image_rejected;
        return out;
    }

    front.query_started();
    const std::optional<char> drive = query_drives(dll, request.drive, &out.answers);
    if (!drive) {
        diag_line({QStringLiteral("请查询升级设备!")});
        out.what = kind::no_drive;
        return out;
    }
    out.drive = *drive;
    front.drive_answered();

    // Comes before the forced question: forcing lifts only the vid comparison below, never this
    // one.
    if (dll.ufw_pid != dll.dev_pid) {
        out.what = kind::chip_mismatch;
        return out;
    }
    const bool forced = front.forced();
    diag_line({QStringLiteral("checkbox: "), forced ? QStringLiteral("True") : QStringLiteral("False")});
    if (!forced && dll.ufw_vid != dll.dev_vid) {
        out.what = kind::firmware_mismatch;
        return out;
    }

    int rc = 0;
    {
        // The upgrade call is never cut short: an interrupt meanwhile is
        // held until it has returned (take_held_interrupt tells).
        const upgrade_console_guard guard;
        rc = dll.upgrade_dev(*drive, [&front](int percent) { front.progress(percent); });
    }
    // Any code but 0 is a failure and is passed on in out.code; on 0 the outcome keeps the kind it
    // was created with.
    if (rc != 0) {
        diag_line({QStringLiteral("升级出错! err=%1").arg(rc)});
        out.what = kind::upgrade_failed;
        out.code = rc;
    }
    return out;
}
