#pragma once

// The Windows calls behind system_facts.h.

#include <QString>

#include <cstdint>
#include <vector>

#include "system_facts.h"

// Where Windows would take the DLL `name` from, for a library in
// `library_folder` (dll_location says how it searches).
dll_location locate_dll(const QString &name, const QString &library_folder);

// Every DLL that loading the library at `library_path` would take from
// outside the system folder under the name of a DLL the system folder holds.
std::vector<shadowing_dll> dlls_shadowing_system(const QString &library_path);

// The Visual C++ runtime that a DLL of this name belongs to, or an empty text.
QString vc_runtime_of(const QString &dll_name);

// The file's version resource and its Authenticode signature.
version_facts read_version_resource(const QString &path);
signature_facts read_signature(const QString &path);

// The vendor's USB device nodes and their driver services (SetupAPI).
usb_node_listing list_usb_nodes(uint16_t vendor_id);
