// hid_probe: prints what the system's HID stack lists for vendor 0x413D, one
// "field: value" line each, for the HID test under Wine (hid_listing.sh).
// Exits with 0 when the listing was made (whatever it holds), 1 when not.
//
//   hid_probe [--write-first]
// --write-first then writes one 65-byte output report (report ID 0 and 64
// bytes A5 01 02 ... 3F) to the first interface listed, so the test can
// tell that a report sent would have been counted.

#include "platform/hid_stack.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// All of the probe's output passes through here as UTF-8, whatever the code page of the process,
// so the script reading it has one encoding to expect.
void line(const QString &text)
{
    std::printf("%s\n", text.toUtf8().constData());
}

// A negative value prints as "?"; digits counts only the padded hex digits, not the 0x: hex(0x1A,
// 4) gives 0x001a.
QString hex(int v, int digits)
{
    return v < 0 ? QStringLiteral("?") : QStringLiteral("0x%1").arg(v, digits, 16, QLatin1Char('0'));
}

QString or_none(const QString &s)
{
    return s.isEmpty() ? QStringLiteral("(none)") : s;
}

QString report_ids_text(const hid_interface_info &i)
{
    switch (i.report_ids) {
    case hid_report_ids::none:
        return i.report_ids_inferred ? QStringLiteral("none (inferred from the output length)") : QStringLiteral("none");
    case hid_report_ids::numbered:
        return QStringLiteral("numbered");
    case hid_report_ids::unknown:
        // Leaves the switch for the common return, which also covers a value that is none of the
        // enumerators.
        break;
    }
    return QStringLiteral("unknown");
}

// Returns success and failure alike as text for the "write:" line, so a failed write never changes
// the exit status.
QString write_one(const QString &path)
{
    // Sharing for reading and writing lets the open succeed beside other handles to the device
    // that share the same way.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return QStringLiteral("failed: CreateFile: error %1").arg(GetLastError());
    unsigned char report[65] = {0, 0xA5};
    // The first two bytes are set above. From index 2 on each byte is its index minus one:
    // report[2] is 0x01 and report[64] is 0x3F.
    for (int i = 2; i < 65; ++i)
        report[i] = static_cast<unsigned char>(i - 1);
    DWORD written = 0;
    const BOOL ok = WriteFile(h, report, sizeof report, &written, nullptr);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok)
        return QStringLiteral("failed: WriteFile: error %1").arg(error);
    return QStringLiteral("%1 bytes written").arg(written);
}

} // namespace

int main(int argc, char **argv)
{
    const bool write_first = argc > 1 && std::strcmp(argv[1], "--write-first") == 0;
    const uint16_t vendor = 0x413D;
    const hid_listing listing = system_boot_hid_stack()->list(vendor);
    if (!listing.complete) {
        line(QStringLiteral("listing: not made: ") + listing.error);
        return 1;
    }
    line(QStringLiteral("listing: %1 interface(s) of vendor %2").arg(listing.interfaces.size()).arg(hex(vendor, 4)));
    for (const hid_interface_info &i : listing.interfaces) {
        line(QStringLiteral("interface: ") + i.path);
        line(QStringLiteral("  instance: ") + or_none(i.instance_id));
        line(QStringLiteral("  hardware ids: ") + or_none(i.hardware_ids.join(QStringLiteral(" "))));
        line(QStringLiteral("  ids: %1:%2 version %3").arg(hex(i.vendor_id, 4), hex(i.product_id, 4), hex(i.version, 4)));
        line(QStringLiteral("  interface number: %1").arg(i.interface_number));
        line(QStringLiteral("  product: ") + or_none(i.product));
        line(QStringLiteral("  usage: %1/%2").arg(hex(i.usage_page, 4), hex(i.usage, 4)));
        line(QStringLiteral("  report lengths: input %1 output %2 feature %3")
                 .arg(i.input_report_length)
                 .arg(i.output_report_length)
                 .arg(i.feature_report_length));
        line(QStringLiteral("  report ids: ") + report_ids_text(i));
        line(QStringLiteral("  service: ") + or_none(i.service));
        line(QStringLiteral("  parent: ") + or_none(i.parent_instance_id) + QStringLiteral(", service ")
             + or_none(i.parent_service));
        for (const QString &e : i.errors)
            line(QStringLiteral("  error: ") + e);
    }
    if (write_first && !listing.interfaces.isEmpty())
        line(QStringLiteral("write: ") + write_one(listing.interfaces.first().path));
    std::fflush(stdout);
    return 0;
}
