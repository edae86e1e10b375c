#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "orv_firmware_dll.h"
#include "upgrade_lock.h"

// The rules of an upgrade, in one place for the window and the command line:
// which drive is taken, the chip rule, the firmware rule and force, and the
// lock of one upgrade at a time. Each front end shows the steps its own way
// through upgrade_front; the diagnostic lines are written here, the same for
// both.

// The drives the tool asks, in this order.
constexpr char first_drive = 'D';
constexpr char last_drive = 'K';

// Whether `letter` is one of the drives the tool asks.
bool is_queried_drive(char letter);

// One drive's answer to the library's query; pid and vid only when it
// answered (code 0).
struct drive_answer
{
    char drive = 0;
    int code = 0;
    QString pid;
    QString vid;
};

// Asks the drives D: to K: in turn (or `only` alone) and stops at the first
// that answers: writes "findded usb drv:" and its letter, and returns it. The
// wrapper then holds the device's texts; without an answer it holds none.
// `asked`, if given, receives each drive's answer in the order asked.
std::optional<char> query_drives(orv_firmware_dll &dll, std::optional<char> only = std::nullopt,
                                 std::vector<drive_answer> *asked = nullptr);

// Asks every drive of D: to K: and returns each answer in that order. The
// first that answers is the one query_drives and an upgrade take.
std::vector<drive_answer> query_every_drive(orv_firmware_dll &dll);

// The first answer that answered, or null.
const drive_answer *first_answering(const std::vector<drive_answer> &answers);

// What a front end does at the steps of an upgrade.
class upgrade_front
{
public:
    virtual ~upgrade_front() = default;
    // The image has been loaded again (the wrapper's image texts are fresh).
    virtual void image_loaded() {}
    // The drives are about to be asked.
    virtual void query_started() {}
    // A drive answered (the wrapper's device texts are fresh).
    virtual void drive_answered() {}
    // Whether the firmware identities may differ.
    virtual bool forced() const = 0;
    // The library's progress, in percent.
    virtual void progress(int percent) = 0;
};

struct upgrade_outcome
{
    enum class kind {
        upgraded,          // the library's upgrade returned 0
        lock_refused,      // another upgrade holds the lock; `refusal` and `holder` say who
        lock_unusable,     // the lock's folder or file cannot be used; `refusal` says why
        image_rejected,    // only where the image must load: it did not
        no_drive,          // no drive answered
        chip_mismatch,     // the chip identities differ (force does not lift it)
        firmware_mismatch, // the firmware identities differ and force is off
        upgrade_failed,    // the library's upgrade returned `code`
    };
    kind what = kind::upgraded;
    int code = 0;     // the library's result for upgrade_failed
    QString refusal;  // the lock's refusal for lock_refused and lock_unusable
    lock_holder holder; // who holds the lock, for lock_refused
    char drive = 0;   // the drive that answered, from no_drive on
    std::vector<drive_answer> answers; // the drives asked and their answers, from no_drive on
};

struct upgrade_request
{
    QString image;                          // the image file, loaded again after the lock is taken
    std::optional<char> drive;              // ask only this drive
    bool image_must_load = false;           // stop at image_rejected when the load fails
};

// The whole upgrade: takes the lock of one upgrade at a time (a refusal calls
// no library function), loads the image, asks the drives, applies the chip
// and firmware rules, then upgrades (erase-all off, reset on), holding the
// lock until the upgrade call has returned, and any interrupt that comes
// during the call (upgrade_console_guard). Writes the diagnostic lines of
// each step: the lock's refusal after "升级出错!", "请查询升级设备!",
// "checkbox: " and the force, "升级出错! err=" and the code.
upgrade_outcome run_upgrade(orv_firmware_dll &dll, const upgrade_request &request, upgrade_front &front);
