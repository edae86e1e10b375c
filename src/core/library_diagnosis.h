#pragma once

// The firmware library diagnosed once, for the gateway's start-up texts and
// for check alike: which file a command loads, whether a file is there and
// is a regular file (checked without an open that can wait), what its PE
// headers say where the system loads PE files, whether it loads, and which
// of the five functions it has. Each front end words the outcome its own way.

#include <QFunctionPointer>
#include <QString>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "pe_file.h"
#include "platform/library_load.h"

// The library's file name, looked for in the working folder.
inline constexpr char library_file_name[] = "orv_firmware_upgrade_x64.dll";

// The library's five functions, by the names it exports them under; the
// gateway binds them at these places.
inline constexpr std::array<const char *, 5> library_function_names = {
    "ORV_loadUfwData", "ORV_getUfwCrc", "ORV_getUfwPidVid", "ORV_queryDevicePidVid", "ORV_upgradeDevice"};
namespace library_function {
enum : std::size_t { load_ufw_data, get_ufw_crc, get_ufw_pid_vid, query_device_pid_vid, upgrade_device };
}

// A path the user gave, taken from the folder the user called the program
// from: the Linux launcher starts the program in the folder that holds the
// library and names the caller's folder in ORV_CALLER_DIR. An absolute path,
// or one given without ORV_CALLER_DIR, stays as it is.
QString user_path(const QString &path);

// The library a command loads: `given` (--library, from the caller's
// folder), else ./orv_firmware_upgrade_x64.dll of the working folder.
QString library_path(const QString &given);

class library_diagnosis
{
public:
    enum class verdict {
        usable,
        missing,        // no file at the path
        not_regular,    // a folder, a FIFO, a device: never loaded
        wrong_machine,  // a library for another machine than the tool's (where the system loads PE files)
        unloadable,     // there, but the system could not load it or a library it needs
        lacks_function, // loaded, but one of the five functions is missing
    };

    // Looks at the file at `absolute_path`: whether it is there and is a
    // regular file. Nothing is read or loaded yet.
    explicit library_diagnosis(const QString &absolute_path);
    library_diagnosis(const library_diagnosis &) = delete;
    library_diagnosis &operator=(const library_diagnosis &) = delete;

    // Reads the PE headers, where the system loads PE files (Windows) and the
    // file is a regular one; load() reads them after a failed load anyway.
    // Before the load, so that what the library imports is not yet loaded.
    void read_pe();
    // Loads the library and looks for the five functions; a file that is
    // not a regular file is not loaded.
    void load();

    verdict what() const;
    const QString &path() const { return path_; }
    bool present() const { return present_; }
    // not_regular: "is a folder", "is not a regular file".
    const QString &refusal() const { return refusal_; }
    bool is_folder() const { return folder_; }
    // The PE headers, once read.
    const std::optional<pe_info> &pe() const { return pe_; }
    bool loaded() const { return loaded_; }
    // A failed load: the loader's words, which name the file tried.
    const QString &load_error() const { return load_error_; }
    // Each of the five functions, in the order of library_function_names;
    // null where it is missing or nothing was loaded.
    const std::array<QFunctionPointer, 5> &functions() const { return functions_; }
    // lacks_function: the first one missing.
    QString missing_function() const;

    // The loaded library, for its owner; it stays loaded for the process's
    // lifetime in any case.
    std::unique_ptr<firmware_library> take_library() { return std::move(library_); }

private:
    QString path_;
    bool present_ = false;
    bool folder_ = false;
    QString refusal_;
    std::optional<pe_info> pe_;
    bool load_tried_ = false;
    bool loaded_ = false;
    QString load_error_;
    std::unique_ptr<firmware_library> library_;
    std::array<QFunctionPointer, 5> functions_{};
};
