#pragma once

#include <QStringList>

#include <functional>
#include <optional>

// How often a wait asks again for a drive or a device (at most every 250 ms).
constexpr int poll_interval_ms = 50;

// While one lives, an interrupt (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP, SIGQUIT;
// on Windows Ctrl+C and Ctrl+Break) does not end the program: it is caught,
// a wait (poll_until) ends at once, and the program ends by it once its
// result is out. While a device is being upgraded (device_running) a line
// says at once that the interrupt is held; the library's upgrade call holds
// interrupts itself (upgrade_console_guard). A signal the program was
// started with ignored stays ignored. One at a time.
class interrupt_watch
{
public:
    interrupt_watch();
    ~interrupt_watch();
    interrupt_watch(const interrupt_watch &) = delete;
    interrupt_watch &operator=(const interrupt_watch &) = delete;

    // The interrupt caught while one lived (a signal number; on Windows the
    // console event plus one), or 0.
    static int caught();
    static void device_running(bool running);

private:
    struct saved;
    saved *saved_ = nullptr;
};

enum class wait_end {
    found,       // the probe returned true
    timed_out,   // `wait_ms` ran out first
    interrupted, // an interrupt_watch caught an interrupt
};

// Calls `probe` at once and then every poll_interval_ms until it returns
// true, `wait_ms` has passed (none: no bound but an interrupt) or an
// interrupt is caught. The probes' diagnostic lines are not written; the
// last probe's are left in `last_lines`, if given.
wait_end poll_until(const std::function<bool()> &probe, std::optional<int> wait_ms, QStringList *last_lines = nullptr);
