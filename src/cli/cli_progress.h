#pragma once

#include <QString>

// How the upgrade's progress goes to standard error.
enum class progress_style {
    redraw, // one line redrawn in place (a terminal or console)
    lines,  // a line at every 10 % (logs and pipes)
    json,   // --progress=json: {"progress": 42} at every change, for a program that reads the pipe
    none,   // --quiet without --progress=json
};

class cli_progress
{
public:
    explicit cli_progress(progress_style style);
    ~cli_progress();
    cli_progress(const cli_progress &) = delete;
    cli_progress &operator=(const cli_progress &) = delete;

    void show(int percent);
    // Ends the redrawn line; nothing when no line is open.
    void finish();

    int last() const { return last_; }

private:
    progress_style style_;
    bool open_ = false;  // a redrawn line is on the screen
    int last_ = -1;      // the last percentage reported
    int last_step_ = -1; // the last tenth written as a line
};
