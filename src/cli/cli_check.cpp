#include "cli_check.h"

#include "diag.h"

int run_check(const cli_request &)
{
    result_line(QStringLiteral("check: to come"));
    return 0;
}
