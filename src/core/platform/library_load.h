#pragma once

// The library load: the one place that loads the firmware library and binds
// its functions, by its exact path. On Windows with LoadLibraryExW
// (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), so
// that the libraries it needs are looked for in its own folder first, then
// in the program's and the system folder, and GetProcAddress (QLibrary
// cannot pass those flags); elsewhere with dlopen: QLibrary would also try
// other names (lib<name>.so) and word its failure after the last name it
// tried, a file that was never there.

#include <QFunctionPointer>
#include <QString>
#include <QtGlobal>

class firmware_library
{
public:
    // The system's name for the start-up failure: "Windows", "Linux", ...
    static QString system_name();
    // Whether the libraries the library needs are found in its folder too
    // (on Windows; elsewhere only where the system installs libraries).
    static bool finds_dependencies_beside();
    // The PE machine type (pe_file.h) of the libraries this process can
    // load, where the system loads PE files (Windows); else 0.
    static quint16 pe_machine();

    // Loads the library at `absolute_path` (an absolute path: a relative
    // name would leave the choice of file to the system's search rules).
    explicit firmware_library(const QString &absolute_path);
    // The library stays loaded for the process's lifetime, as a QLibrary's
    // does: code of it may still run on threads of its own, and the tests'
    // double is held by the same path.
    ~firmware_library() = default;
    firmware_library(const firmware_library &) = delete;
    firmware_library &operator=(const firmware_library &) = delete;

    bool loaded() const { return module_ != nullptr; }
    // Why the load failed, in the system's words, which name the file
    // tried: "<path>: <the system's error>" on Windows, dlerror() elsewhere
    // ("<path>: cannot open shared object file: No such file or directory").
    const QString &error() const { return error_; }
    // The function of that name, or null.
    QFunctionPointer resolve(const char *name);

private:
    void *module_ = nullptr; // HMODULE, or dlopen()'s handle
    QString error_;
};

// At the very start of a program: DLLs loaded later by a bare name (by Qt,
// by Windows itself) come from the program's folder and the system folder
// only, never from the working folder or PATH (SetDefaultDllDirectories).
// Nothing to do where the system has no such search (POSIX).
void set_default_dll_search();
