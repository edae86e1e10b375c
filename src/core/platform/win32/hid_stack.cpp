#include "platform/hid_stack.h"

#include "platform/win32/setup_api.h"

// MinGW-w64's HID headers declare C functions without extern "C" (the
// Windows SDK's have it; a second one changes nothing).
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <memory>
#include <string>
#include <vector>

using namespace setup_api;

namespace {

QString failed_status(const char *call, NTSTATUS status)
{
    return QString::fromLatin1(call)
           + QStringLiteral(": status 0x%1").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
}

struct handle_deleter
{
    void operator()(void *h) const
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using file_handle = std::unique_ptr<void, handle_deleter>;

struct preparsed_deleter
{
    void operator()(_HIDP_PREPARSED_DATA *p) const { HidD_FreePreparsedData(p); }
};
using preparsed_data = std::unique_ptr<_HIDP_PREPARSED_DATA, preparsed_deleter>;

// The parent node's instance id and service (configuration manager).
void read_parent(DEVINST node, hid_interface_info &info)
{
    DEVINST parent = 0;
    const CONFIGRET cr = CM_Get_Parent(&parent, node, 0);
    if (cr != CR_SUCCESS) {
        info.errors << failed_cr("CM_Get_Parent", cr);
        return;
    }
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    const CONFIGRET id_cr = CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0);
    if (id_cr != CR_SUCCESS)
        info.errors << failed_cr("CM_Get_Device_ID", id_cr);
    else
        info.parent_instance_id = QString::fromWCharArray(id);
    wchar_t service[256] = {};
    ULONG size = static_cast<ULONG>(sizeof service - sizeof(wchar_t));
    ULONG type = 0;
    const CONFIGRET s_cr = CM_Get_DevNode_Registry_PropertyW(parent, CM_DRP_SERVICE, &type, service, &size, 0);
    if (s_cr == CR_SUCCESS)
        info.parent_service = QString::fromWCharArray(service);
    else if (s_cr != CR_NO_SUCH_VALUE)
        info.errors << failed_cr("CM_Get_DevNode_Registry_Property(CM_DRP_SERVICE)", s_cr);
}

// The report IDs of all value and button capabilities of one report type.
bool collect_report_ids(PHIDP_PREPARSED_DATA pp, HIDP_REPORT_TYPE type, USHORT values, USHORT buttons,
                        QVector<int> &ids, QStringList &errors)
{
    if (values > 0) {
        std::vector<HIDP_VALUE_CAPS> caps(values);
        USHORT n = values;
        const NTSTATUS st = HidP_GetValueCaps(type, caps.data(), &n, pp);
        if (st != HIDP_STATUS_SUCCESS) {
            errors << failed_status("HidP_GetValueCaps", st);
            return false;
        }
        for (USHORT i = 0; i < n; ++i)
            ids << caps[i].ReportID;
    }
    if (buttons > 0) {
        std::vector<HIDP_BUTTON_CAPS> caps(buttons);
        USHORT n = buttons;
        const NTSTATUS st = HidP_GetButtonCaps(type, caps.data(), &n, pp);
        if (st != HIDP_STATUS_SUCCESS) {
            errors << failed_status("HidP_GetButtonCaps", st);
            return false;
        }
        for (USHORT i = 0; i < n; ++i)
            ids << caps[i].ReportID;
    }
    return true;
}

void read_caps(HANDLE h, hid_interface_info &info)
{
    PHIDP_PREPARSED_DATA raw = nullptr;
    if (!HidD_GetPreparsedData(h, &raw)) {
        info.errors << failed("HidD_GetPreparsedData");
        return;
    }
    const preparsed_data pp(raw);
    HIDP_CAPS caps = {};
    const NTSTATUS st = HidP_GetCaps(pp.get(), &caps);
    if (st != HIDP_STATUS_SUCCESS) {
        info.errors << failed_status("HidP_GetCaps", st);
        return;
    }
    info.usage_page = caps.UsagePage;
    info.usage = caps.Usage;
    info.input_report_length = caps.InputReportByteLength;
    info.output_report_length = caps.OutputReportByteLength;
    info.feature_report_length = caps.FeatureReportByteLength;

    QVector<int> ids;
    const bool all = collect_report_ids(pp.get(), HidP_Input, caps.NumberInputValueCaps,
                                        caps.NumberInputButtonCaps, ids, info.errors)
                     && collect_report_ids(pp.get(), HidP_Output, caps.NumberOutputValueCaps,
                                           caps.NumberOutputButtonCaps, ids, info.errors)
                     && collect_report_ids(pp.get(), HidP_Feature, caps.NumberFeatureValueCaps,
                                           caps.NumberFeatureButtonCaps, ids, info.errors);
    info.report_ids = all ? report_ids_from_caps(ids) : hid_report_ids::unknown;
    if (info.report_ids == hid_report_ids::unknown) {
        info.report_ids = report_ids_from_output_length(info.output_report_length);
        info.report_ids_inferred = info.report_ids != hid_report_ids::unknown;
    }
}

bool names_vendor(const hid_interface_info &info, uint16_t vendor_id)
{
    if (device_id_field(info.path, QStringLiteral("VID"), 4) == vendor_id)
        return true;
    for (const QString &id : info.hardware_ids) {
        if (device_id_field(id, QStringLiteral("VID"), 4) == vendor_id)
            return true;
    }
    return false;
}

// One interface, or nothing when it belongs to another vendor.
bool read_interface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *iface, uint16_t vendor_id, hid_interface_info &info)
{
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailW(set, iface, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        info.errors << failed("SetupDiGetDeviceInterfaceDetail");
        return false;
    }
    // DWORD elements: the detail structure's alignment.
    std::vector<DWORD> buf(need / sizeof(DWORD) + 1);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev = {};
    dev.cbSize = sizeof dev;
    if (!SetupDiGetDeviceInterfaceDetailW(set, iface, detail, static_cast<DWORD>(buf.size() * sizeof(DWORD)),
                                          nullptr, &dev)) {
        info.errors << failed("SetupDiGetDeviceInterfaceDetail");
        return false;
    }
    info.path = QString::fromWCharArray(detail->DevicePath);

    wchar_t instance[MAX_DEVICE_ID_LEN + 1] = {};
    if (SetupDiGetDeviceInstanceIdW(set, &dev, instance, MAX_DEVICE_ID_LEN, nullptr))
        info.instance_id = QString::fromWCharArray(instance);
    else
        info.errors << failed("SetupDiGetDeviceInstanceId");
    info.hardware_ids = registry_strings(set, &dev, SPDRP_HARDWAREID, "SPDRP_HARDWAREID", info.errors);
    info.interface_number = interface_number_of(info.path, info.hardware_ids);

    // No access rights: nothing is read or written, and a device another
    // program holds exclusively is still described.
    const file_handle h(CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    const bool opened = h.get() != INVALID_HANDLE_VALUE;
    if (!opened)
        info.errors << failed("CreateFile");
    if (opened) {
        HIDD_ATTRIBUTES attr = {};
        attr.Size = sizeof attr;
        if (HidD_GetAttributes(h.get(), &attr)) {
            if (attr.VendorID != vendor_id)
                return false;
            info.vendor_id = attr.VendorID;
            info.product_id = attr.ProductID;
            info.version = attr.VersionNumber;
        } else {
            info.errors << failed("HidD_GetAttributes");
            if (!names_vendor(info, vendor_id))
                return false;
        }
    } else if (!names_vendor(info, vendor_id)) {
        return false;
    }

    if (opened) {
        // The HID limit for a string descriptor: 126 characters and a NUL.
        wchar_t product[128] = {};
        if (HidD_GetProductString(h.get(), product, static_cast<ULONG>(sizeof product - sizeof(wchar_t))))
            info.product = QString::fromWCharArray(product);
        read_caps(h.get(), info);
    }

    const QStringList service = registry_strings(set, &dev, SPDRP_SERVICE, "SPDRP_SERVICE", info.errors);
    info.service = service.value(0);
    read_parent(dev.DevInst, info);
    return true;
}

// Lists the present HID device interfaces whose vendor id is `vendor_id`
// (HidD_GetAttributes; an interface that cannot be opened counts when its
// path or hardware id names the vendor).
hid_listing list_hid_interfaces(uint16_t vendor_id)
{
    hid_listing listing;
    GUID guid = {};
    HidD_GetHidGuid(&guid);
    const devinfo_set set(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE) {
        listing.error = failed("SetupDiGetClassDevs");
        return listing;
    }
    // Bounded, whatever the system answers.
    for (DWORD i = 0; i < 4096; ++i) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, i, &iface)) {
            const DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_ITEMS) {
                listing.error = failed("SetupDiEnumDeviceInterfaces", e);
                return listing;
            }
            break;
        }
        hid_interface_info info;
        if (read_interface(set.get(), &iface, vendor_id, info))
            listing.interfaces.push_back(info);
    }
    listing.complete = true;
    return listing;
}

// What a failed open of a HID interface for writing means for the user.
QString open_failure(DWORD e)
{
    QString text = failed("CreateFile", e);
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)
        text += QStringLiteral(" (another program holds the interface and does not share it)");
    else if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DEVICE_NOT_CONNECTED
             || e == ERROR_DEV_NOT_EXIST)
        text += QStringLiteral(" (the device is gone: unplugged since it was listed?)");
    return text;
}

// Opens the interface at `path` for writing, shared with other programs as
// Windows shares HID handles, and writes `report` (report ID first, the
// interface's whole output report length) as one output report, waiting at
// most `timeout_ms` for the device to take it.
hid_write_result hid_write_output_report(const QString &path, const std::vector<uint8_t> &report, int timeout_ms)
{
    hid_write_result result;
    const std::wstring name = path.toStdWString();
    // Shared both ways: Windows lets other programs keep their handles to a
    // HID interface, and ours does not shut them out either.
    const file_handle h(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        result.error = open_failure(GetLastError());
        return result;
    }
    const file_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.get()) {
        result.error = failed("CreateEvent");
        return result;
    }
    OVERLAPPED ov = {};
    ov.hEvent = event.get();
    DWORD written = 0;
    if (!WriteFile(h.get(), report.data(), static_cast<DWORD>(report.size()), nullptr, &ov)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
            result.error = failed("WriteFile", e);
            return result;
        }
        // A device that never takes the report must not hold the press.
        if (WaitForSingleObject(event.get(), static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms)) != WAIT_OBJECT_0) {
            CancelIo(h.get());
            GetOverlappedResult(h.get(), &ov, &written, TRUE);
            result.error = QStringLiteral("WriteFile: the device did not take the report within %1 ms").arg(timeout_ms);
            return result;
        }
    }
    if (!GetOverlappedResult(h.get(), &ov, &written, FALSE)) {
        result.error = failed("WriteFile");
        return result;
    }
    result.count = static_cast<int>(written);
    result.written = written == report.size();
    if (!result.written)
        result.error = QStringLiteral("WriteFile: %1 of %2 bytes written").arg(written).arg(report.size());
    return result;
}

// How long the device may take to accept the report through the HID stack,
// as long as libusb gives one attempt.
constexpr int hid_write_timeout_ms = 1000;

class windows_hid_stack : public boot_hid_stack
{
public:
    hid_listing list(uint16_t vendor_id) override { return list_hid_interfaces(vendor_id); }
    hid_write_result write(const QString &path, const frame_bytes &report) override
    {
        return hid_write_output_report(path, report, hid_write_timeout_ms);
    }
};

} // namespace

std::unique_ptr<boot_hid_stack> system_boot_hid_stack()
{
    return std::make_unique<windows_hid_stack>();
}
