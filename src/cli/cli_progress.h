#pragma once

#include <QString>

// The upgrade's progress on standard error: one line redrawn in place on a
// terminal or console, otherwise a line at every 10 % (for logs and pipes).
class cli_progress
{
public:
    explicit cli_progress(bool redraw);
    ~cli_progress();
    cli_progress(const cli_progress &) = delete;
    cli_progress &operator=(const cli_progress &) = delete;

    void show(int percent);
    // Ends the redrawn line; nothing when no line is open.
    void finish();

    int last() const { return last_; }

private:
    bool redraw_;
    bool open_ = false;  // a redrawn line is on the screen
    int last_ = -1;      // the last percentage reported
    int last_step_ = -1; // the last tenth written as a line
};
