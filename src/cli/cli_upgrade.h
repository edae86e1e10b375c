#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "cli_output.h"
#include "cli_table.h"
#include "orv_firmware_dll.h"
#include "upgrade_rules.h"

class append_file;
using record_file = append_file;

// What became of one device's upgrade.
struct device_upgrade
{
    upgrade_outcome out;
    drive_answer before; // the device as the query before the upgrade found it; drive 0: none answered
    // --verify, once the library's upgrade returned 0: the device's last
    // answer on its drive (a code other than 0: it did not answer), and
    // whether it reported the image's identities; interrupted: an interrupt
    // ended the wait first.
    bool verify_asked = false;
    drive_answer after;
    bool verified = false;
    bool verify_interrupted = false;
    int held = 0;           // the interrupt held during the library's call, or 0
    int last_progress = -1; // the last percentage the library reported
    QDateTime started;      // UTC
    qint64 duration_ms = 0;
};

// One upgrade as the window's "升级" makes it, through run_upgrade (the
// lock, the image, the drive, the chip and firmware rules, --force); then,
// with --verify, the same drive asked again until it reports the image's
// identities or the time is up; then, with a record, its line appended.
// `only`: the one drive to ask. `bench`: no image and device lines on
// standard output (the bench prints one line per device).
device_upgrade upgrade_one(const cli_request &req, orv_firmware_dll &lib, std::optional<char> only, bool bench,
                           record_file *record);

// How it ends: the exit code, the message and the reason.
cli_verdict upgrade_verdict(const cli_request &req, const orv_firmware_dll &lib, const device_upgrade &u);

// Its keys for --json (docs/json.md, upgrade) into `result`'s object.
void put_upgrade_json(const cli_request &req, const orv_firmware_dll &lib, const device_upgrade &u,
                      cli_result &result);

// orv_upgrade_cli upgrade IMAGE: one device, or with --each the bench.
int cmd_upgrade(const cli_request &req, orv_firmware_dll &lib, cli_result &result);

// upgrade --each (cli_bench.cpp), once the image has loaded: the lines of
// each device, then the summary into `result`.
int run_bench(const cli_request &req, orv_firmware_dll &lib, record_file *record, cli_result &result);
