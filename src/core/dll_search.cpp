/*
 * Predicts which file a DLL import resolves to, and names the runtime package a DLL belongs to.
 * locate_dll settles the cases that need no folder first, an API set or a module already in the
 * process, and then tests the folders in search order until one holds a file of that name. It
 * checks existence only and loads nothing, so a file it finds may still fail to load. Outside
 * Windows it returns the default, not-found location.
 */
#include "dll_search.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

QString vc_runtime_of(const QString &dll_name)
{
    const QString n = dll_name.toLower();
    struct runtime
    {
        const char *prefix;
        const char *name;
    };
    static const runtime runtimes[] = {
        {"vcruntime140", "the Visual C++ 2015-2022 runtime (vc_redist.x64.exe)"},
        {"msvcp140", "the Visual C++ 2015-2022 runtime (vc_redist.x64.exe)"},
        {"concrt140", "the Visual C++ 2015-2022 runtime (vc_redist.x64.exe)"},
        {"vccorlib140", "the Visual C++ 2015-2022 runtime (vc_redist.x64.exe)"},
        {"msvcr120", "the Visual C++ 2013 runtime (vcredist_x64.exe)"},
        {"msvcp120", "the Visual C++ 2013 runtime (vcredist_x64.exe)"},
        {"msvcr110", "the Visual C++ 2012 runtime (vcredist_x64.exe)"},
        {"msvcp110", "the Visual C++ 2012 runtime (vcredist_x64.exe)"},
        {"msvcr100", "the Visual C++ 2010 runtime (vcredist_x64.exe)"},
        {"msvcp100", "the Visual C++ 2010 runtime (vcredist_x64.exe)"},
        {"ucrtbase", "the Universal C runtime (part of Windows 10 and later)"},
    };
    // Compared as prefixes of the lowercased name, so VCRUNTIME140.dll and vcruntime140_1.dll both
    // match vcruntime140; a name that matches none gives an empty text.
    for (const runtime &r : runtimes)
        if (n.startsWith(QLatin1String(r.prefix)))
            return QLatin1String(r.name);
    return {};
}

#ifdef _WIN32

namespace {

QString folder_from(UINT (*get)(LPWSTR, UINT))
{
    wchar_t buf[MAX_PATH + 1] = {};
    const UINT n = get(buf, MAX_PATH);
    // A return above MAX_PATH is the size the buffer would need, not a length, so it counts as a
    // failure, like 0.
    return n > 0 && n <= MAX_PATH ? QString::fromWCharArray(buf, static_cast<int>(n)) : QString();
}

// A wrapper because the API function has the WINAPI calling convention, which on 32-bit x86
// differs from that of the plain pointer folder_from takes.
UINT system_folder(LPWSTR b, UINT n)
{
    return GetSystemDirectoryW(b, n);
}

UINT windows_folder(LPWSTR b, UINT n)
{
    return GetWindowsDirectoryW(b, n);
}

} // namespace

dll_location locate_dll(const QString &name, const QString &library_folder)
{
    dll_location out;
    const QString lower = name.toLower();
    if (lower.startsWith(QLatin1String("api-ms-win-")) || lower.startsWith(QLatin1String("ext-ms-"))) {
        out.found = true;
        out.api_set = true;
        return out;
    }
    // A module of that name that the process has loaded already is the one
    // taken (the tool's own runtime libraries, say).
    if (const HMODULE loaded = GetModuleHandleW(reinterpret_cast<const wchar_t *>(name.utf16()))) {
        wchar_t buf[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameW(loaded, buf, MAX_PATH);
        out.found = true;
        out.loaded = true;
        out.path = QString::fromWCharArray(buf, static_cast<int>(n));
        return out;
    }
    const QString windows = folder_from(windows_folder);
    QStringList folders{library_folder, folder_from(system_folder)};
    if (!windows.isEmpty())
        folders << QDir(windows).filePath(QStringLiteral("System")) << windows;
    folders << QDir::currentPath();
    folders += qEnvironmentVariable("PATH").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &folder : folders) {
        // An empty entry is a folder that could not be determined; QDir would take it as the
        // working folder and search that too early.
        if (folder.isEmpty())
            continue;
        const QFileInfo f(QDir(folder).filePath(name));
        if (f.isFile()) {
            out.found = true;
            out.path = QDir::toNativeSeparators(f.absoluteFilePath());
            return out;
        }
    }
    return out;
}

#else

dll_location locate_dll(const QString &, const QString &)
{
    return {};
}

#endif
