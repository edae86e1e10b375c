#pragma once

#include <QString>

// The system's text for a Windows error code (GetLastError, a CONFIGRET
// aside), as QLibrary words it: "The specified module could not be found.",
// or "Unknown error 0x0000007e." where the system has none. Windows only;
// elsewhere an empty text.
QString windows_error_text(unsigned long code);
