#include "platform/library_load.h"

#include <QDir>

#include "pe_file.h"
#include "platform/system_error.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

QString firmware_library::system_name()
{
    return QStringLiteral("Windows");
}

bool firmware_library::finds_dependencies_beside()
{
    return true;
}

quint16 firmware_library::pe_machine()
{
#if defined(_M_X64) || defined(__x86_64__)
    return pe_machine::x86_64;
#elif defined(_M_ARM64) || defined(__aarch64__)
    return pe_machine::arm64;
#elif defined(_M_IX86) || defined(__i386__)
    return pe_machine::x86;
#else
    return 0;
#endif
}

firmware_library::firmware_library(const QString &absolute_path)
{
    // Backslashes: the library's folder is taken from the path.
    const QString native = QDir::toNativeSeparators(absolute_path);
    // A missing or broken file is reported as text, without a box of the
    // system's.
    DWORD previous_mode = 0;
    const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode) != 0;
    // The libraries it needs: from its own folder first (the vendor's beside
    // it), then the program's folder and the system folder; never PATH.
    const HMODULE module = LoadLibraryExW(reinterpret_cast<const wchar_t *>(native.utf16()), nullptr,
                                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    const DWORD code = GetLastError();
    if (mode_set)
        SetThreadErrorMode(previous_mode, nullptr);
    module_ = module;
    // Some texts name the file as "%1" ("%1 is not a valid Win32 application").
    if (module == nullptr)
        error_ = QStringLiteral("%1: %2").arg(native, system_error_text(code).replace(QLatin1String("%1"), native));
}

QFunctionPointer firmware_library::resolve(const char *name)
{
    if (module_ == nullptr)
        return nullptr;
    return reinterpret_cast<QFunctionPointer>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

void set_default_dll_search()
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}
