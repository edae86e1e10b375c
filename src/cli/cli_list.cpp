#include "cli_list.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <vector>

#include "boot_rules.h"
#include "cli_commands.h"
#include "diag.h"
#include "upgrade_rules.h"
#include "usb_thread.h"
#include "usb_survey.h"
#include "usbh.h"

namespace {

// One USB device as a press of 进入boot would meet it.
struct usb_entry
{
    QString id;       // "413d:2101"
    int product = 0;
    boot_way way = boot_way::none;
    int interface_number = -1;
    bool taken = false; // the device a press takes
    // libusb's listing: the bus, the address, the port numbers ("1.4").
    bool listed = false;
    int bus = 0;
    int address = 0;
    QString port;
    QString hid_path; // the HID stack's interface
    QString reason;   // way none: why a press cannot reach it
};

// A device libusb lists: the interface of its OUT endpoint in its first
// configuration, which the search selects, if this user may open it.
usb_entry libusb_entry(const usb_device_facts &d)
{
    usb_entry e;
    e.id = usb_id_text(d.vid, d.pid);
    e.product = d.pid;
    e.listed = true;
    e.bus = d.bus;
    e.address = d.address;
    QStringList ports;
    for (uint8_t p : d.ports)
        ports << QString::number(p);
    e.port = ports.join(QLatin1Char('.'));
    if (d.open_error != 0) {
        e.reason = QStringLiteral("this user may not open it: ") + d.open_error_text;
        return e;
    }
    if (!d.configs.empty())
        for (const usb_interface_facts &intf : d.configs.front().interfaces)
            for (const usb_endpoint_facts &ep : intf.endpoints)
                if (ep.address == boot_out_endp && e.way == boot_way::none) {
                    e.way = boot_way::libusb;
                    e.interface_number = intf.number;
                }
    if (e.way == boot_way::none)
        e.reason = QStringLiteral("it has no OUT endpoint 0x03");
    return e;
}

// Every device a press could find: libusb's first, in the order a press
// tries the product ids; then, where the system has a HID stack of its own
// (Windows), its interfaces that take the report, of product ids libusb
// does not reach. The first that a way reaches is the one a press takes.
std::vector<usb_entry> usb_entries()
{
    std::vector<usb_entry> out;
    for (const usb_device_facts &d : usb_survey_vendor(boot_vid).devices)
        if (is_boot_pid(d.pid))
            out.push_back(libusb_entry(d));
    std::stable_sort(out.begin(), out.end(),
                     [](const usb_entry &a, const usb_entry &b) { return boot_pid_rank(a.product) < boot_pid_rank(b.product); });

    if (const std::unique_ptr<boot_hid_stack> hid = system_boot_hid_stack()) {
        const hid_listing listing = hid->list(boot_vid);
        std::vector<usb_entry> hid_entries;
        for (const hid_interface_info &h : listing.interfaces) {
            // The interface alone, as the press picks among them.
            hid_listing one;
            one.interfaces.append(h);
            if (!pick_boot_interface(one, std::nullopt))
                continue;
            usb_entry e;
            e.product = hid_product_id(h);
            e.id = usb_id_text(boot_vid, e.product);
            e.way = boot_way::hid_stack;
            e.interface_number = h.interface_number;
            e.hid_path = h.path;
            const bool by_libusb = std::any_of(out.begin(), out.end(), [&](const usb_entry &l) {
                return l.way == boot_way::libusb && l.product == e.product;
            });
            if (!by_libusb)
                hid_entries.push_back(e);
        }
        std::stable_sort(hid_entries.begin(), hid_entries.end(), [](const usb_entry &a, const usb_entry &b) {
            return boot_pid_rank(a.product) < boot_pid_rank(b.product);
        });
        out.insert(out.end(), hid_entries.begin(), hid_entries.end());
    }
    const auto reached = std::find_if(out.begin(), out.end(), [](const usb_entry &e) { return e.way != boot_way::none; });
    if (reached != out.end())
        reached->taken = true;
    return out;
}

QJsonObject usb_json(const usb_entry &e)
{
    QJsonObject o{{QStringLiteral("id"), e.id},
                  {QStringLiteral("way"), boot_way_name(e.way)},
                  {QStringLiteral("interface"), e.interface_number},
                  {QStringLiteral("boot"), e.taken}};
    if (e.listed) {
        o[QStringLiteral("bus")] = e.bus;
        o[QStringLiteral("address")] = e.address;
        o[QStringLiteral("port")] = e.port;
    }
    if (!e.hid_path.isEmpty())
        o[QStringLiteral("path")] = e.hid_path;
    if (!e.reason.isEmpty())
        o[QStringLiteral("reason")] = e.reason;
    return o;
}

// Rows as columns two spaces apart, each as wide as its widest cell; the
// last column is not padded.
void print_table(const std::vector<QStringList> &rows)
{
    std::vector<int> widths;
    for (const QStringList &row : rows)
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= std::size_t(i))
                widths.push_back(0);
            widths[i] = std::max(widths[i], static_cast<int>(row.at(i).size()));
        }
    for (const QStringList &row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row.at(i).leftJustified(widths[i] + 2) : row.at(i);
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        result_line(line);
    }
}

void print_list(const std::vector<drive_answer> &drives, const std::vector<usb_entry> &usb)
{
    std::vector<QStringList> rows = {{QStringLiteral("drive"), QStringLiteral("answer"), QStringLiteral("chip (PID)"),
                                      QStringLiteral("firmware (VID)")}};
    for (const drive_answer &a : drives)
        rows.push_back({QStringLiteral("%1:").arg(QLatin1Char(a.drive)), QString::number(a.code), a.pid, a.vid});
    print_table(rows);
    result_line(QString());
    if (usb.empty()) {
        result_line(QStringLiteral("usb device: none that 进入boot would find (vendor 413d, product %1)")
                        .arg(boot_pids_text(QStringLiteral(" or "))));
        return;
    }
    rows = {{QStringLiteral("usb device"), QStringLiteral("way"), QStringLiteral("interface"), QStringLiteral("boot"),
             QStringLiteral("where")}};
    for (const usb_entry &e : usb) {
        QString where = e.listed ? QStringLiteral("bus %1, port %2").arg(e.bus).arg(e.port) : e.hid_path;
        if (!e.reason.isEmpty())
            where += QStringLiteral(": ") + e.reason;
        rows.push_back({e.id, boot_way_name(e.way), e.interface_number >= 0 ? QString::number(e.interface_number) : QStringLiteral("-"),
                        e.taken ? QStringLiteral("yes") : QStringLiteral("no"), where});
    }
    print_table(rows);
}

} // namespace

int cmd_list(const cli_request &req, orv_firmware_dll &lib, cli_result &result)
{
    const std::vector<drive_answer> drives = query_every_drive(lib);
    const std::vector<usb_entry> usb = usb_entries();
    QJsonArray usb_list;
    for (const usb_entry &e : usb)
        usb_list.append(usb_json(e));
    result.object()[QStringLiteral("drives")] = answers_json(drives);
    result.object()[QStringLiteral("usb")] = usb_list;
    if (!req.json)
        print_list(drives, usb);
    return result.end(cli_exit::ok);
}
