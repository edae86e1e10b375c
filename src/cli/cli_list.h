#pragma once

#include "cli_output.h"
#include "cli_table.h"
#include "orv_firmware_dll.h"

// orv_upgrade_cli list: what the tool can reach, in one listing: each drive
// of D: to K: with the library's answer, and the vendor's USB devices that
// 进入boot would find, with the way a press would reach each. Sends nothing
// to a device; each is opened only to see whether it may be, and closed.
int cmd_list(const cli_request &req, orv_firmware_dll &lib, cli_result &result);
