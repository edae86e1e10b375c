/*
 * Passes two flags between the program and its interrupt handler, as volatile sig_atomic_t so a
 * handler may access them.
 */
#include "platform/interrupt_watch.h"

namespace interrupt_watch_state {
volatile std::sig_atomic_t caught = 0;
volatile std::sig_atomic_t device_runs = 0;
} // namespace interrupt_watch_state

int interrupt_watch::caught()
{
    return interrupt_watch_state::caught;
}

void interrupt_watch::device_running(bool running)
{
    interrupt_watch_state::device_runs = running ? 1 : 0;
}
