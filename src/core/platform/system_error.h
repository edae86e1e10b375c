#pragma once

// System error words: the system's text for one of its own error codes.

#include <QString>

// errno's on POSIX, as strerror gives it ("No such file or directory");
// GetLastError's on Windows, as QLibrary words it ("The specified module
// could not be found.", or "Unknown error 0x0000007e." where the system has
// none). The configuration manager's CONFIGRET is no such code.
QString system_error_text(unsigned long code);
