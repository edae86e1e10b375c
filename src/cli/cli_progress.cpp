#include "cli_progress.h"

#include <cstdio>

#include "diag.h"

namespace {

QString progress_text(int percent)
{
    return QStringLiteral("upgrading: %1%").arg(percent, 3);
}

} // namespace

cli_progress::cli_progress(bool redraw) : redraw_(redraw) {}

cli_progress::~cli_progress()
{
    finish();
}

void cli_progress::show(int percent)
{
    last_ = percent;
    if (redraw_) {
        diag_redraw(progress_text(percent));
        open_ = true;
        return;
    }
    const int step = percent / 10;
    if (step <= last_step_)
        return;
    last_step_ = step;
    diag_error_line(progress_text(percent));
}

void cli_progress::finish()
{
    if (!open_)
        return;
    open_ = false;
    diag_end_redraw();
}
