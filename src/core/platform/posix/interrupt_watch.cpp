#include "platform/interrupt_watch.h"

#include "platform/console.h"

#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t watched_count = sizeof watched / sizeof watched[0];
std::size_t notice_length = 0; // of held_interrupt_notice, known before a signal comes

extern "C" void catch_signal(int sig)
{
    interrupt_watch_state::caught = sig;
    if (interrupt_watch_state::device_runs == 0)
        return;
    // Only async-signal-safe calls here.
    static const char end[] = "\n";
    const ssize_t a = write(STDERR_FILENO, held_interrupt_notice, notice_length);
    const ssize_t b = write(STDERR_FILENO, end, 1);
    (void)a;
    (void)b;
}

} // namespace

struct interrupt_watch::saved
{
    struct sigaction before[watched_count];
    bool replaced[watched_count] = {};
};

interrupt_watch::interrupt_watch() : saved_(std::make_unique<saved>())
{
    interrupt_watch_state::caught = 0;
    notice_length = std::strlen(held_interrupt_notice);
    struct sigaction take = {};
    take.sa_handler = catch_signal;
    sigemptyset(&take.sa_mask);
    for (int sig : watched)
        sigaddset(&take.sa_mask, sig);
    take.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < watched_count; ++i) {
        if (sigaction(watched[i], nullptr, &saved_->before[i]) != 0 || saved_->before[i].sa_handler == SIG_IGN)
            continue;
        saved_->replaced[i] = sigaction(watched[i], &take, nullptr) == 0;
    }
}

interrupt_watch::~interrupt_watch()
{
    for (std::size_t i = 0; i < watched_count; ++i)
        if (saved_->replaced[i])
            sigaction(watched[i], &saved_->before[i], nullptr);
    interrupt_watch_state::caught = 0;
}
