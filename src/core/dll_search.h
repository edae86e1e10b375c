#pragma once

#include <QString>

// Where Windows would find a DLL that the firmware library imports, the
// library being loaded by its full path with LOAD_WITH_ALTERED_SEARCH_PATH:
// the library's own folder first, then the system folder, the 16-bit system
// folder, the Windows folder, the working folder and the folders of PATH.
// The API sets (api-ms-win-*, ext-ms-*) are part of Windows itself, and a DLL
// of that name that the process has loaded already is taken as it is.
struct dll_location
{
    bool found = false;
    bool api_set = false;
    bool loaded = false; // the process has loaded it already: that one is taken
    QString path;        // where it was found
};

// Windows only; elsewhere nothing is found.
dll_location locate_dll(const QString &name, const QString &library_folder);

// The Visual C++ runtime that a DLL of this name belongs to ("the Visual
// C++ 2015-2022 runtime"), or an empty text.
QString vc_runtime_of(const QString &dll_name);
