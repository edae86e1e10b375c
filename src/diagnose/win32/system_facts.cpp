#include "system_facts.h"

#include <QFileInfo>

#include "win32/windows_facts.h"

std::optional<windows_library_facts> windows_library_facts_of(const QString &path, const pe_info &pe)
{
    windows_library_facts out;
    const QString folder = QFileInfo(path).absolutePath();
    for (const std::string &raw : pe.imports) {
        const QString name = QString::fromStdString(raw);
        out.imports.push_back({name, locate_dll(name, folder), vc_runtime_of(name)});
    }
    out.shadowing = dlls_shadowing_system(path);
    out.version = read_version_resource(path);
    out.signature = read_signature(path);
    return out;
}

std::optional<usb_node_listing> usb_driver_nodes(uint16_t vendor_id)
{
    return list_usb_nodes(vendor_id);
}

std::optional<QString> installed_udev_rule()
{
    return std::nullopt;
}
