#pragma once

// What check reads of the system beyond what every system tells, each
// nullopt where the system has no such thing: on Windows where it would
// take the DLLs the library imports, the library's version resource and
// signature, and the driver services of the vendor's USB device nodes; on
// Linux the udev rule. Read without running anything of the library, without
// the network, and without sending anything to a device.

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <optional>
#include <vector>

#include "pe_file.h"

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

// A DLL that loading the library would take from outside the system folder
// under the name of a DLL the system folder holds: its own imports and,
// recursively, those of the DLLs it takes from beside it.
struct shadowing_dll
{
    QString name;
    QString path;        // where it would be taken from
    QString imported_by; // the file that imports it
};

// What a Windows file says of its maker.
struct version_facts
{
    bool present = false;
    QString company;
    QString product;
    QString file_version; // the resource's FileVersion text, or the numbers of its fixed part
};

struct signature_facts
{
    enum class state {
        none,        // no Authenticode signature
        valid,       // signed, intact, and the certificate is trusted here
        not_trusted, // signed and intact, but Windows does not trust the certificate
        invalid,     // a signature that does not hold (the file changed after signing, ...)
        unknown,     // not readable on this system
    };
    state kind = state::unknown;
    QString signer; // the signing certificate's name, where there is one
    QString detail; // the system's words for what WinVerifyTrust said
};

// Each DLL the library's import table names: where Windows would take it
// from, and the Visual C++ runtime it belongs to ("the Visual C++ 2015-2022
// runtime"), if any.
struct library_import
{
    QString name;
    dll_location where;
    QString runtime;
};

struct windows_library_facts
{
    std::vector<library_import> imports;
    std::vector<shadowing_dll> shadowing;
    version_facts version;
    signature_facts signature;
};

// Where the system loads PE files: these facts of the library at `path`,
// whose headers are `pe`. Before the library is loaded, which would make
// the DLLs it imports look like the tool's own.
std::optional<windows_library_facts> windows_library_facts_of(const QString &path, const pe_info &pe);

// A USB device node of one vendor as SetupAPI lists it, with the driver
// service bound to it: the composite parent ("usbccgp"), an interface's
// ("HidUsb", "WinUSB", "USBSTOR") or none.
struct usb_node_info
{
    QString instance_id; // e.g. USB\VID_413D&PID_2101&MI_00\7&...
    int product_id = -1;
    int interface_number = -1; // MI_xx; -1 for the device itself
    QString service;           // empty: no driver service
    QStringList errors;
};

struct usb_node_listing
{
    bool complete = false;
    QString error;
    QVector<usb_node_info> nodes;
};

// Windows: the present device nodes of the enumerator "USB" whose id names
// the vendor (VID_xxxx). Nothing is opened.
std::optional<usb_node_listing> usb_driver_nodes(uint16_t vendor_id);

// Linux: where the rule that lets users other than root open the device
// (70-orv-upgrade-tool.rules) is installed; empty when it is not.
std::optional<QString> installed_udev_rule();
