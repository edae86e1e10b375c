#pragma once

#include "cli_table.h"

// orv_upgrade_cli check: one report of what stands between this machine and
// an upgrade or a boot command. Sends nothing to the device, writes and
// removes no file. Exits 0 for a finished report; with --require, with the
// code of that job's verdict.
int run_check(const cli_request &req);
