#pragma once

// The command line's exit codes, one per cause. This table is the one list
// the program has: --help prints it. The README's table is written by hand;
// test_cli compares the two, so they cannot drift apart.
enum class cli_exit : int {
    ok = 0,
    internal = 1,          // an unexpected failure of the program itself
    usage = 2,             // the command line is wrong
    library = 3,           // the firmware library is missing, not loadable or incomplete
    image_rejected = 4,    // the image could not be read, or the library refused it
    no_drive = 5,          // no drive of D: to K: (or the one given) answered
    chip_mismatch = 6,     // the image is for another chip
    firmware_mismatch = 7, // the image's firmware identity differs from the device's (--force)
    lock_held = 8,         // another upgrade is running: a live process holds the lock
    upgrade_failed = 9,    // the library's upgrade returned an error
    boot_no_device = 10,   // boot: no device of vendor 413d with its OUT endpoint was found
    boot_not_sent = 11,    // boot: the device was found but the report did not go out
    lock_unusable = 12,    // the lock's folder or file cannot be used
    write_error = 13,      // the result could not be written to standard output or the --record file
    verify_failed = 14,    // --verify: the device did not report the image's identities after the upgrade
};

struct cli_exit_info
{
    cli_exit code;
    const char *name; // for --json: "ok", "usage", ...
    const char *text; // for --help and the README
};

inline constexpr cli_exit_info cli_exit_table[] = {
    {cli_exit::ok, "ok", "success"},
    {cli_exit::internal, "internal", "unexpected failure of the program itself"},
    {cli_exit::usage, "usage", "wrong command line"},
    {cli_exit::library, "library", "firmware library missing, not loadable or lacking a function"},
    {cli_exit::image_rejected, "image_rejected", "image not readable, or refused by the library (its code is printed)"},
    {cli_exit::no_drive, "no_drive", "no drive answered the query"},
    {cli_exit::chip_mismatch, "chip_mismatch", "chip mismatch (never overridable)"},
    {cli_exit::firmware_mismatch, "firmware_mismatch", "firmware mismatch (--force upgrades all the same)"},
    {cli_exit::lock_held, "lock_held", "another upgrade is running on this machine (the holder is named)"},
    {cli_exit::upgrade_failed, "upgrade_failed", "the library's upgrade failed (its code is printed)"},
    {cli_exit::boot_no_device, "boot_no_device", "boot: no device of vendor 0x413D with its OUT endpoint was found"},
    {cli_exit::boot_not_sent, "boot_not_sent", "boot: the device was found but the report was not sent"},
    {cli_exit::lock_unusable, "lock_unusable",
     "the upgrade lock cannot be used (the message names its path and what to do)"},
    {cli_exit::write_error, "write_error",
     "the result could not be written to standard output or the --record file (\"write error\"; the command "
     "itself succeeded)"},
    {cli_exit::verify_failed, "verify_failed",
     "verify failed: the upgrade was written, but the device did not report the image's ids afterwards "
     "(--verify)"},
};

inline const cli_exit_info &cli_exit_of(cli_exit code)
{
    for (const cli_exit_info &info : cli_exit_table)
        if (info.code == code)
            return info;
    return cli_exit_table[1];
}

inline int status(cli_exit code)
{
    return static_cast<int>(code);
}
