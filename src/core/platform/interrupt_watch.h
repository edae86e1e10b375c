#pragma once

// Interrupts that end a wait: the console's Ctrl+C and Ctrl+Break on
// Windows, the signals elsewhere.

#include <csignal>
#include <memory>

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
    std::unique_ptr<saved> saved_;
};

namespace interrupt_watch_state {
// Set by the system's handler, read by the program: what was caught, and
// whether a device's upgrade runs (then the handler says so at once).
extern volatile std::sig_atomic_t caught;
extern volatile std::sig_atomic_t device_runs;
} // namespace interrupt_watch_state
