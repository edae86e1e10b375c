#pragma once

#include <QStringList>

#include <functional>
#include <optional>

#include "platform/interrupt_watch.h"

// How often a wait asks again for a drive or a device (at most every 250 ms).
constexpr int poll_interval_ms = 50;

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
