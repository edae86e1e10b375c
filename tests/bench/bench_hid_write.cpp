// The least a Windows program does to put the boot report on the device
// through Windows' HID stack: list the HID interfaces, take the first of
// vendor 0x413D and product 0x2101, write one 65-byte output report (report
// ID 0, then A5 05 05 03 00 and zeros). The baseline of 进入boot's way
// through the HID stack, run under the emulated device:
//   orv_wine_hid -- bench_hid_write.exe        the report written
//   orv_wine_hid -- bench_hid_write.exe --noop  nothing at all: a Windows
//       program's own start and end under the runner
// Exits 0 when the report went out.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--noop") == 0)
        return 0;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 1;
    int result = 1;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; result != 0 && SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &iface); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
        std::vector<DWORD> buf(need / sizeof(DWORD) + 1);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, static_cast<DWORD>(buf.size() * sizeof(DWORD)),
                                              nullptr, nullptr))
            continue;
        HANDLE h = CreateFileW(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        HIDD_ATTRIBUTES attr = {};
        attr.Size = sizeof attr;
        if (HidD_GetAttributes(h, &attr) && attr.VendorID == 0x413D && attr.ProductID == 0x2101) {
            unsigned char report[65] = {0x00, 0xa5, 0x05, 0x05, 0x03, 0x00};
            DWORD written = 0;
            if (WriteFile(h, report, sizeof report, &written, nullptr) && written == sizeof report)
                result = 0;
        }
        CloseHandle(h);
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}
