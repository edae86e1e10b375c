#include "cli_wait.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "diag.h"
#include "win_console.h"

namespace {

volatile std::sig_atomic_t caught_interrupt = 0;
volatile std::sig_atomic_t device_runs = 0;

// How long a wait sleeps before it looks for an interrupt again.
constexpr int interrupt_look_ms = 10;

} // namespace

int interrupt_watch::caught()
{
    return caught_interrupt;
}

void interrupt_watch::device_running(bool running)
{
    device_runs = running ? 1 : 0;
}

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace {

BOOL WINAPI catch_ctrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE; // closing the console ends the program, as the system wants
    caught_interrupt = static_cast<int>(type) + 1;
    if (device_runs != 0) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), held_interrupt_notice,
                  static_cast<DWORD>(std::strlen(held_interrupt_notice)), &written, nullptr);
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
    }
    return TRUE;
}

} // namespace

struct interrupt_watch::saved
{
};

interrupt_watch::interrupt_watch()
{
    caught_interrupt = 0;
    SetConsoleCtrlHandler(catch_ctrl, TRUE);
}

interrupt_watch::~interrupt_watch()
{
    SetConsoleCtrlHandler(catch_ctrl, FALSE);
    caught_interrupt = 0;
}

#else

#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t watched_count = sizeof watched / sizeof watched[0];
std::size_t notice_length = 0; // of held_interrupt_notice, known before a signal comes

extern "C" void catch_signal(int sig)
{
    caught_interrupt = sig;
    if (device_runs == 0)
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

interrupt_watch::interrupt_watch() : saved_(new saved)
{
    caught_interrupt = 0;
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
    delete saved_;
    caught_interrupt = 0;
}

#endif

wait_end poll_until(const std::function<bool()> &probe, std::optional<int> wait_ms, QStringList *last_lines)
{
    QElapsedTimer since;
    since.start();
    for (;;) {
        const qint64 asked = since.elapsed();
        bool found = false;
        {
            diag_capture quiet;
            found = probe();
            if (last_lines)
                *last_lines = quiet.lines();
        }
        if (found)
            return wait_end::found;
        // The next question, or the end of the wait if that comes first.
        qint64 next = asked + poll_interval_ms;
        if (wait_ms)
            next = std::min<qint64>(next, *wait_ms);
        for (;;) {
            if (interrupt_watch::caught() != 0)
                return wait_end::interrupted;
            const qint64 now = since.elapsed();
            if (wait_ms && now >= *wait_ms)
                return wait_end::timed_out;
            if (now >= next)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(next - now, interrupt_look_ms)));
        }
    }
}
