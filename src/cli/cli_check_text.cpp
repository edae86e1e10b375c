// check's report as text, line by line on standard output.

#include <QFileInfo>

#include "cli_check_report.h"
#include "cli_output.h"
#include "diag.h"

using namespace check_words;

namespace {

void put(const QString &text)
{
    result_line(text);
}

void section(const QString &title)
{
    put(QString());
    put(title);
}

void print_library(const library_facts &l)
{
    section(QStringLiteral("firmware library"));
    put(QStringLiteral("  file: ") + json_text(l.file));
    if (!l.present) {
        put(QStringLiteral("  present: no"));
        return;
    }
    if (!l.read_error.isEmpty())
        put(QStringLiteral("  present: yes, but it cannot be read: ") + l.read_error);
    else
        put(QStringLiteral("  present: yes, %1 bytes, SHA-256 %2").arg(l.size).arg(l.sha256));
    if (l.pe && l.windows) {
        const windows_library_facts &w = *l.windows;
        put(QStringLiteral("  machine: ") + machine(*l.pe));
        if (w.version.present)
            put(QStringLiteral("  version resource: company %1, product %2, file version %3")
                    .arg(w.version.company, w.version.product, w.version.file_version));
        else
            put(QStringLiteral("  version resource: none"));
        put(QStringLiteral("  signature: ") + signature(w.signature));
        for (const library_import &i : w.imports)
            put(QStringLiteral("  imports %1: %2").arg(i.name, import_where(i)));
        for (const shadowing_dll &d : w.shadowing)
            put(QStringLiteral("  warning: %1 would be loaded from %2 (imported by %3), not from the system folder, "
                               "which holds a DLL of that name: remove it unless the vendor ships it")
                    .arg(d.name, d.path, QFileInfo(d.imported_by).fileName()));
    }
    if (!l.load_tried)
        return;
    if (!l.loaded) {
        put(QStringLiteral("  loads: no: ") + l.load_error);
        return;
    }
    put(QStringLiteral("  loads: yes"));
    QStringList parts;
    for (std::size_t i = 0; i < l.functions.size(); ++i)
        parts << QStringLiteral("%1 %2").arg(QLatin1String(library_function_names[i]),
                                             l.functions[i] ? QStringLiteral("found") : QStringLiteral("missing"));
    put(QStringLiteral("  functions: ") + parts.join(QStringLiteral(", ")));
}

void print_drives(const drives_facts &d)
{
    section(QStringLiteral("drives D: to K: (the library's query, read-only)"));
    if (d.what == drives_facts::state::skipped) {
        put(QStringLiteral("  not asked: the firmware library cannot be used"));
        return;
    }
    if (d.what == drives_facts::state::failed) {
        put(QStringLiteral("  not asked: ") + d.error);
        return;
    }
    for (const drive_answer &a : d.answers) {
        QString line = QStringLiteral("  %1: %2").arg(QLatin1Char(a.drive)).arg(a.code);
        if (a.code == 0)
            line += QStringLiteral(" (answers: chip %1, firmware %2)").arg(a.pid, a.vid);
        put(line);
    }
    if (!d.first)
        put(QStringLiteral("  first that answers: none"));
    else
        put(QStringLiteral("  first that answers: %1: (chip (PID) %2, firmware (VID) %3)")
                .arg(QString(QLatin1Char(d.first->drive)), d.first->pid, d.first->vid));
}

void print_lock(const lock_facts &l)
{
    section(QStringLiteral("upgrade lock (one upgrade at a time on this machine)"));
    put(QStringLiteral("  file: ") + json_text(l.path));
    if (l.report.what == upgrade_lock::report::state::free)
        put(l.report.exists ? QStringLiteral("  free") : QStringLiteral("  free (an upgrade makes the file)"));
    else
        put(QStringLiteral("  %1: %2").arg(QLatin1String(lock_state(l.report)), json_text(l.report.text)));
}

void print_leftovers(const QStringList &left)
{
    section(QStringLiteral("left by an interrupted upgrade (the stand-in's drive folders; nothing is removed)"));
    if (left.isEmpty())
        put(QStringLiteral("  none"));
    for (const QString &l : left)
        put(QStringLiteral("  ") + l + QStringLiteral(" (the next upgrade of that drive tidies it up)"));
}

void print_device(const usb_device_facts &d)
{
    put(QStringLiteral("  %1 (%2), bus %3 port %4, address %5")
            .arg(usb_id_text(d.vid, d.pid),
                 is_boot_pid(d.pid) ? QStringLiteral("one of the five product ids")
                                    : QStringLiteral("not a product id the buttons look for"))
            .arg(d.bus)
            .arg(port(d))
            .arg(d.address));
    put(QStringLiteral("    this user may open it: ")
        + (d.open_error == 0 ? QStringLiteral("yes") : QStringLiteral("no: ") + open_error(d)));
    put(QStringLiteral("    active configuration: ")
        + (d.active_config > 0    ? QString::number(d.active_config)
           : d.active_config == 0 ? QStringLiteral("none (unconfigured)")
                                  : QStringLiteral("unknown")));
    for (const usb_config_facts &c : d.configs) {
        put(QStringLiteral("    configuration %1%2").arg(c.value).arg(c.active ? QStringLiteral(" (active)") : QString()));
        for (const usb_interface_facts &i : c.interfaces) {
            QString line = QStringLiteral("      interface %1 alt %2: class %3 (%4)")
                               .arg(i.number)
                               .arg(i.alt)
                               .arg(hex2(i.cls), class_name(i.cls));
            // Asked only of the active configuration of a device this user
            // may open.
            if (c.active && d.open_error == 0)
                line += i.kernel_driver == 1   ? QStringLiteral(", a kernel driver is bound")
                        : i.kernel_driver == 0 ? QStringLiteral(", no kernel driver")
                                               : QStringLiteral(", kernel driver: cannot tell (%1)")
                                                     .arg(usb_error_name(i.kernel_driver));
            put(line);
            for (const usb_endpoint_facts &e : i.endpoints)
                put(QStringLiteral("        endpoint %1 %2 %3, %4 bytes")
                        .arg(hex2(e.address), QLatin1String(endpoint_type(e.type)),
                             (e.address & 0x80) ? QStringLiteral("IN") : QStringLiteral("OUT"))
                        .arg(e.max_packet));
        }
    }
}

void print_usb(const usb_facts &u)
{
    section(QStringLiteral("USB devices of vendor 0x413d (libusb %1)").arg(u.survey.libusb_version));
    if (!u.survey.error.isEmpty())
        put(QStringLiteral("  listing failed: ") + u.survey.error);
    if (u.udev_rule)
        put(QStringLiteral("  udev rule 70-orv-upgrade-tool.rules: ")
            + (u.udev_rule->isEmpty() ? QStringLiteral("not installed (only root may open the device; see the README)")
                                      : *u.udev_rule));
    if (u.survey.devices.empty() && u.survey.error.isEmpty())
        put(QStringLiteral("  libusb lists none"));
    for (const usb_device_facts &d : u.survey.devices)
        print_device(d);

    const boot_search_facts &s = u.search;
    if (s.out_endpoint) {
        put(QStringLiteral("  进入boot would use: %1, interface %2 (OUT 0x03%3)")
                .arg(usb_id_text(boot_vid, s.pid))
                .arg(s.interface_number)
                .arg(s.in_endpoint ? QStringLiteral(", IN 0x83") : QStringLiteral(", no IN 0x83")));
    } else if (u.hid_pick) {
        const hid_interface_info &h = u.hid->interfaces.at(*u.hid_pick);
        put(QStringLiteral("  进入boot would use: Windows' HID stack, %1 interface %2 (%3)")
                .arg(usb_id_text(h.vendor_id, h.product_id))
                .arg(h.interface_number)
                .arg(h.path));
    } else {
        put(QStringLiteral("  进入boot would use: no device"));
    }
    put(QStringLiteral("  the buttons' search prints (nothing sent):"));
    for (const QString &l : s.lines)
        put(QStringLiteral("    ") + l);
}

// A listing of Windows': its title, why it could not be made, and "none"
// where it lists nothing.
void listing_section(const QString &title, const QString &error, bool empty)
{
    section(title);
    if (!error.isEmpty())
        put(QStringLiteral("  ") + error);
    if (empty)
        put(QStringLiteral("  none"));
}

void print_nodes(const usb_node_listing &nodes)
{
    listing_section(QStringLiteral("USB device nodes of vendor 0x413d and their drivers (SetupAPI)"), nodes.error,
                    nodes.nodes.isEmpty());
    for (const usb_node_info &n : nodes.nodes)
        put(QStringLiteral("  %1: %2, service %3")
                .arg(n.instance_id,
                     n.interface_number >= 0 ? QStringLiteral("interface %1").arg(n.interface_number)
                                             : QStringLiteral("the device"),
                     n.service.isEmpty() ? QStringLiteral("none") : n.service));
}

QString or_else(const QString &text, const QString &otherwise)
{
    return text.isEmpty() ? otherwise : text;
}

void print_hid(const hid_listing &hid)
{
    listing_section(QStringLiteral("HID interfaces of vendor 0x413d (Windows' HID stack: SetupAPI, hid.dll)"),
                    hid.error, hid.interfaces.isEmpty());
    for (const hid_interface_info &h : hid.interfaces) {
        put(QStringLiteral("  %1 interface %2: %3")
                .arg(usb_id_text(h.vendor_id, h.product_id))
                .arg(h.interface_number)
                .arg(h.path));
        put(QStringLiteral("    usage page 0x%1, report lengths: input %2, output %3")
                .arg(hex4(h.usage_page))
                .arg(h.input_report_length)
                .arg(h.output_report_length));
        const bool none = h.report_ids == hid_report_ids::none;
        put(QStringLiteral("    report IDs: %1%2")
                .arg(none                                        ? QStringLiteral("none (the device does not number its reports")
                     : h.report_ids == hid_report_ids::numbered ? QStringLiteral("numbered (the device numbers its reports")
                                                                 : QStringLiteral("unknown (the caps could not be read"),
                     none && h.output_report_length == 65
                         ? QStringLiteral("; output length 65 is 64 bytes with no report ID)")
                         : QStringLiteral(")")));
        put(QStringLiteral("    driver service: %1; parent %2: %3")
                .arg(or_else(h.service, QStringLiteral("none")), or_else(h.parent_instance_id, QStringLiteral("(unknown)")),
                     or_else(h.parent_service, QStringLiteral("none"))));
        for (const QString &e : h.errors)
            put(QStringLiteral("    note: ") + e);
    }
}

void print_verdict(const char *job, const job_verdict &v)
{
    put(QStringLiteral("%1: %2%3").arg(QLatin1String(job),
                                        v.ready ? QStringLiteral("ready: ") : QStringLiteral("not ready: "), v.text));
}

} // namespace

void print_check_text(const check_facts &f, const QString &program)
{
    put(program + QStringLiteral(" check"));
    section(QStringLiteral("tool"));
    put(QStringLiteral("  version: ") + f.tool.version);
    put(QStringLiteral("  system: %1 (%2)").arg(f.tool.system, f.tool.kernel));
    put(QStringLiteral("  build: %1-bit, on %2").arg(f.tool.bits).arg(f.tool.cpu));
    put(QStringLiteral("  working folder: ") + f.tool.working_folder);

    print_library(f.library);
    print_drives(f.drives);
    print_lock(f.lock);
    print_leftovers(f.leftovers);
    print_usb(f.usb);
    if (f.usb.nodes)
        print_nodes(*f.usb.nodes);
    if (f.usb.hid)
        print_hid(*f.usb.hid);

    section(QStringLiteral("console"));
    put(QStringLiteral("  ") + console_kind_text(f.console) + QStringLiteral(": ") + close_guard(f.console));

    put(QString());
    print_verdict("upgrade", f.upgrade);
    print_verdict("boot", f.boot);
}
