#pragma once

#include <QString>

#include <vector>

// Where Windows would find a DLL that the firmware library imports, the
// library being loaded by its full path with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
// and LOAD_LIBRARY_SEARCH_DEFAULT_DIRS (firmware_library): the library's own
// folder first, then the program's folder and the system folder; never the
// working folder as such, nor the folders of PATH. The API sets (api-ms-win-*,
// ext-ms-*) are part of Windows itself, and a DLL of that name that the
// process has loaded already is taken as it is.
struct dll_location
{
    bool found = false;
    bool api_set = false;
    bool loaded = false; // the process has loaded it already: that one is taken
    QString path;        // where it was found
    // Found outside the system folder, though the system folder holds a DLL
    // of that name: a system DLL's name taken from elsewhere.
    bool shadows_system = false;
};

// Windows only; elsewhere nothing is found.
dll_location locate_dll(const QString &name, const QString &library_folder);

// Every DLL that loading the library at `library_path` would take from
// outside the system folder under the name of a DLL the system folder holds:
// its own imports and, recursively, those of the DLLs it takes from beside
// it. Windows only; elsewhere none.
struct shadowing_dll
{
    QString name;
    QString path;        // where it would be taken from
    QString imported_by; // the file that imports it
};
std::vector<shadowing_dll> dlls_shadowing_system(const QString &library_path);

// The Visual C++ runtime that a DLL of this name belongs to ("the Visual
// C++ 2015-2022 runtime"), or an empty text.
QString vc_runtime_of(const QString &dll_name);
