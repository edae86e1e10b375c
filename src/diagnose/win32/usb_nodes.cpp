#include "win32/windows_facts.h"

#include "hid_listing.h"
#include "platform/win32/setup_api.h"

using namespace setup_api;

usb_node_listing list_usb_nodes(uint16_t vendor_id)
{
    usb_node_listing listing;
    const devinfo_set set(SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE) {
        listing.error = failed("SetupDiGetClassDevs");
        return listing;
    }
    for (DWORD i = 0; i < 4096; ++i) {
        SP_DEVINFO_DATA dev = {};
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set.get(), i, &dev)) {
            const DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_ITEMS) {
                listing.error = failed("SetupDiEnumDeviceInfo", e);
                return listing;
            }
            break;
        }
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDW(dev.DevInst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            continue;
        usb_node_info node;
        node.instance_id = QString::fromWCharArray(id);
        if (device_id_field(node.instance_id, QStringLiteral("VID"), 4) != vendor_id)
            continue;
        node.product_id = device_id_field(node.instance_id, QStringLiteral("PID"), 4);
        node.interface_number = device_id_field(node.instance_id, QStringLiteral("MI"), 2);
        const QStringList service = registry_strings(set.get(), &dev, SPDRP_SERVICE, "SPDRP_SERVICE", node.errors);
        node.service = service.value(0);
        listing.nodes.push_back(node);
    }
    listing.complete = true;
    return listing;
}
