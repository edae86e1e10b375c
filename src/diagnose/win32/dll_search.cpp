/*
 * Predicts which file Windows would take for an imported DLL, without loading anything. locate_dll
 * settles one name: API set, module already in the process, then the folders in search order.
 * dlls_shadowing_system starts at the library and puts each import through locate_dll, following
 * the files found outside the system folder. Both depend on the modules the process holds at that
 * moment, so they have to run before the library is loaded. vc_runtime_of stands apart and only
 * maps a DLL name to its runtime package.
 */
#include "win32/windows_facts.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "pe_file.h"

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
    // Prefixes are matched against the lower-cased name, so they must be lower case themselves;
    // "VCRUNTIME140_1.dll" is caught by "vcruntime140".
    for (const runtime &r : runtimes)
        if (n.startsWith(QLatin1String(r.prefix)))
            return QLatin1String(r.name);
    return {};
}

namespace {

QString folder_from(UINT (*get)(LPWSTR, UINT))
{
    wchar_t buf[MAX_PATH + 1] = {};
    const UINT n = get(buf, MAX_PATH);
    // On a buffer that is too small the call returns the size it needs, which is above MAX_PATH;
    // that and a failure (0) both give an empty string.
    return n > 0 && n <= MAX_PATH ? QString::fromWCharArray(buf, static_cast<int>(n)) : QString();
}

// Gives the Windows call, which has its own calling convention, the plain function type that
// folder_from takes.
UINT system_folder(LPWSTR b, UINT n)
{
    return GetSystemDirectoryW(b, n);
}

QString application_folder()
{
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // Unlike the system folder call, this one reports a truncated path by returning the full
    // buffer size, so n == MAX_PATH must be refused too.
    return n > 0 && n < MAX_PATH ? QFileInfo(QString::fromWCharArray(buf, static_cast<int>(n))).absolutePath() : QString();
}

// Compares as text, ignoring case, slash direction and a trailing slash: "C:\Windows\System32\"
// equals "c:/windows/system32". Links are not resolved.
bool same_folder(const QString &a, const QString &b)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(a)).compare(QDir::cleanPath(QDir::fromNativeSeparators(b)),
                                                                  Qt::CaseInsensitive)
           == 0;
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
    const QString system = folder_from(system_folder);
    const QStringList folders{library_folder, application_folder(), system};
    for (const QString &folder : folders) {
        // An empty folder name would make QDir mean the working folder, which is not part of this
        // search.
        if (folder.isEmpty())
            continue;
        const QFileInfo f(QDir(folder).filePath(name));
        if (f.isFile()) {
            out.found = true;
            out.path = QDir::toNativeSeparators(f.absoluteFilePath());
            // With version.dll beside the library and another in the system folder, the first is
            // found and this is true; a DLL found in the system folder itself gives false.
            out.shadows_system =
                !system.isEmpty() && !same_folder(folder, system) && QFileInfo(QDir(system).filePath(name)).isFile();
            return out;
        }
    }
    return out;
}

std::vector<shadowing_dll> dlls_shadowing_system(const QString &library_path)
{
    std::vector<shadowing_dll> out;
    const QString folder = QFileInfo(library_path).absolutePath();
    const QString system = folder_from(system_folder);
    QStringList seen;
    QStringList todo{library_path};
    // Each file taken from outside the system folder brings its own
    // imports; the walk ends with the files, each read once.
    while (!todo.isEmpty() && seen.size() < 256) {
        const QString file = todo.takeFirst();
        // Compared in lower case, so two DLLs that import each other do not keep the walk going.
        if (seen.contains(file.toLower()))
            continue;
        seen << file.toLower();
        for (const std::string &raw : pe_read_file(file).imports) {
            const QString name = QString::fromStdString(raw);
            // The library's folder stays the first one searched, for nested imports too.
            const dll_location where = locate_dll(name, folder);
            if (!where.found || where.api_set || where.loaded)
                continue;
            // Recorded for each importing file, so one DLL can appear more than once with a
            // different imported_by.
            if (where.shadows_system)
                out.push_back({name, where.path, QDir::toNativeSeparators(file)});
            // Files in the system folder are not followed, which keeps the walk out of Windows'
            // own DLLs.
            if (!same_folder(QFileInfo(QDir::fromNativeSeparators(where.path)).absolutePath(), system))
                todo << QDir::fromNativeSeparators(where.path);
        }
    }
    return out;
}
