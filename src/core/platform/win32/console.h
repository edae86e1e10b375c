#pragma once

// The Windows console beyond what every system has (platform/console.h): who
// else shares it, and whether a text on it would reach anybody. For the
// console's own code and the tests of it.

#include "platform/console.h"

// A console that attach_parent_console() attached and that this process
// now holds alone (its parent, a batch file's cmd say, has ended) is a
// window nobody asked for, whose close button would end the tool: let go of
// it. Does nothing otherwise.
void release_lone_console();

// True when this process is the only one attached to its console: it was
// started from Explorer or a shortcut, not from a terminal, and its console
// goes away when the process ends.
bool owns_console();

// True when a text on standard error would reach nobody: standard error goes
// nowhere (a GUI-subsystem program with no console attached and nothing
// redirected: started by a double-click), or to a console that vanishes
// with the process (it owns the console, which has a window). To a
// terminal's console, to a file or a pipe: false.
bool console_closes_at_exit();
