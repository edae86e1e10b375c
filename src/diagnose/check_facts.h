#pragma once

// check's report as facts: what stands between this machine and an upgrade
// or a boot command, section by section, each filled once by
// gather_check_facts. The command line renders them as text or JSON; nothing
// here is read back from a rendering, nor from the lines a search prints.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "boot_rules.h"
#include "hid_listing.h"
#include "library_diagnosis.h"
#include "pe_file.h"
#include "platform/console.h"
#include "system_facts.h"
#include "upgrade_lock.h"
#include "upgrade_rules.h"
#include "usb_survey.h"

struct tool_facts
{
    QString version;
    QString system; // the system's name and version
    QString kernel;
    QString cpu;
    int bits = 0;
    QString working_folder; // as the system writes it
};

// The firmware library the other commands would load.
struct library_facts
{
    QString file;   // the full path, as the system writes it
    QString name;   // the file's name
    QString folder; // its folder, as the system writes it
    library_diagnosis::verdict what = library_diagnosis::verdict::missing;
    bool present = false;
    // Read whole: its size and SHA-256, or why it could not be read.
    QString read_error;
    qint64 size = 0;
    QString sha256;
    QString refusal;   // not a regular file: "is a folder", "is not a regular file"
    std::optional<pe_info> pe; // where the system loads PE files: what its headers say
    std::optional<windows_library_facts> windows; // and what Windows would take with it
    bool load_tried = false;
    bool loaded = false;
    QString load_error;
    std::array<bool, library_function_names.size()> functions{}; // found, in the order of the names
    QString missing_function;
};

// The drives D: to K: as the library answers them.
struct drives_facts
{
    enum class state {
        skipped, // the library cannot be used
        failed,  // it could not be loaded for the query: `error`
        asked,
    };
    state what = state::skipped;
    QString error; // the start-up text
    std::vector<drive_answer> answers;
    std::optional<drive_answer> first; // the first that answers, the one an upgrade takes
};

// The lock of one upgrade at a time, as an upgrade would find it now.
struct lock_facts
{
    QString path; // as the system writes it
    upgrade_lock::report report;
};

// The boot buttons' own search, without the send.
struct boot_search_facts
{
    QStringList lines;         // the lines it prints, for people
    uint16_t pid = 0;          // the device it found; 0 for none
    bool out_endpoint = false; // found the OUT endpoint 0x03
    bool in_endpoint = false;  // found the IN endpoint 0x83
    int interface_number = -1; // the interface of the OUT endpoint; -1 without it
    std::vector<int> errors;   // the libusb errors it met (usbh::search_errors)
};

struct usb_facts
{
    usb_survey survey;
    boot_search_facts search;
    std::optional<QString> udev_rule;      // Linux: where the rule is installed; empty: it is not
    std::optional<hid_listing> hid;        // where the boot way has the system's HID stack (Windows)
    std::optional<usb_node_listing> nodes; // Windows: the device nodes and their drivers
    std::optional<int> hid_pick;           // the interface of `hid` that 进入boot would write to
    boot_way way = boot_way::none;         // the way 进入boot would take
};

// What stands in a job's way first, for the exit code it would end with.
enum class check_blocker { none, library, lock_held, lock_unusable, no_drive, boot_no_device };

struct job_verdict
{
    bool ready = false;
    QString text; // after "ready: " or "not ready: ": the job's target, or the first blocker and what to do
    check_blocker blocker = check_blocker::none;
};

struct check_facts
{
    tool_facts tool;
    library_facts library;
    lock_facts lock;
    QStringList leftovers; // what an interrupted upgrade of the stand-in left in its drive folders
    drives_facts drives;
    usb_facts usb;
    console_kind console = console_kind::none;
    job_verdict upgrade;
    job_verdict boot;
};

// Gathers the report for the library file `library_file` (as the other
// commands take it: library_path()). Sends nothing to the device, writes and
// removes no file; the library is loaded, and its query asked of every
// drive, as the other commands do.
check_facts gather_check_facts(const QString &library_file);
