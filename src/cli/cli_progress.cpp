#include "cli_progress.h"

#include <cstdio>

#include "diag.h"

namespace {

QString progress_text(int percent)
{
    return QStringLiteral("upgrading: %1%").arg(percent, 3);
}

} // namespace

cli_progress::cli_progress(progress_style style) : style_(style) {}

cli_progress::~cli_progress()
{
    finish();
}

void cli_progress::show(int percent)
{
    const int before = last_;
    last_ = percent;
    switch (style_) {
    case progress_style::redraw:
        diag_redraw(progress_text(percent));
        open_ = true;
        return;
    case progress_style::json:
        if (percent != before)
            diag_error_line(QStringLiteral("{\"progress\": %1}").arg(percent));
        return;
    case progress_style::none:
        return;
    case progress_style::lines:
        break;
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
