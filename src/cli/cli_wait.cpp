#include "cli_wait.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "diag.h"
#include "platform/console.h"

namespace {

// How long a wait sleeps before it looks for an interrupt again.
constexpr int interrupt_look_ms = 10;

} // namespace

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
