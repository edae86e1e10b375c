#pragma once

#include "cli_commands.h"

// orv_upgrade_cli check: one report of what stands between this machine and
// an upgrade or a boot command. Sends nothing to the device, writes no file.
int run_check(const cli_request &req);
