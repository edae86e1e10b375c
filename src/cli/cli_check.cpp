#include "cli_check.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <QSysInfo>

#include <memory>
#include <optional>

#include "boot_rules.h"
#include "cli_commands.h"
#include "cli_output.h"
#include "diag.h"
#include "dll_search.h"
#include "platform/library_load.h"
#include "image_file.h"
#include "library_diagnosis.h"
#include "orv_firmware_dll.h"
#include "pe_file.h"
#include "upgrade_lock.h"
#include "upgrade_rules.h"
#include "usb_thread.h"
#include "platform/console.h"
#include "win_file_facts.h"
#include "hid_listing.h"
#include "platform/hid_stack.h"

#ifdef _WIN32
#include "platform/win32/usb_nodes.h"
#endif

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

namespace {

QString hex4(int v)
{
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}


QString hex2(int v)
{
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}

bool is_boot_pid(uint16_t pid)
{
    return std::find(m_pid_list.begin(), m_pid_list.end(), pid) != m_pid_list.end();
}

// A job's verdict: ready, or the first blocker, what to do about it, and the
// exit code the job would end with (check --require).
struct verdict
{
    bool ready = false;
    QString text; // after "ready: " or "not ready: "
    cli_exit code = cli_exit::ok;

    void block(cli_exit why, const QString &what)
    {
        ready = false;
        code = why;
        text = what;
    }
};

QJsonObject verdict_json(const verdict &v)
{
    return QJsonObject{{QStringLiteral("ready"), v.ready},
                       {QStringLiteral("text"), v.text},
                       {QStringLiteral("exit_code"), status(v.ready ? cli_exit::ok : v.code)}};
}

// ---- the tool

QJsonObject tool_facts()
{
    QJsonObject o;
    o[QStringLiteral("version")] = QLatin1String(ORV_PROJECT_VERSION);
    o[QStringLiteral("system")] = QSysInfo::prettyProductName();
    o[QStringLiteral("kernel")] = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    o[QStringLiteral("cpu")] = QSysInfo::currentCpuArchitecture();
    o[QStringLiteral("bits")] = static_cast<int>(sizeof(void *) * 8);
    o[QStringLiteral("working_folder")] = QDir::toNativeSeparators(QDir::currentPath());
    return o;
}

// ---- the firmware library

// The file's size and SHA-256, read without an open that can wait.
void hash_file(const QString &path, QJsonObject &o)
{
    QFile file;
    const QString refusal = open_regular_file(path, file);
    if (!refusal.isEmpty()) {
        o[QStringLiteral("read_error")] = refusal;
        return;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    char buf[65536];
    for (;;) {
        const qint64 n = file.read(buf, sizeof buf);
        if (n < 0) {
            o[QStringLiteral("read_error")] = file.errorString();
            return;
        }
        if (n == 0)
            break;
        hash.addData(QByteArray::fromRawData(buf, static_cast<int>(n)));
        size += n;
    }
    o[QStringLiteral("size")] = size;
    o[QStringLiteral("sha256")] = QString::fromLatin1(hash.result().toHex());
}

QJsonObject signature_json(const signature_facts &s)
{
    using st = signature_facts::state;
    const char *kind = s.kind == st::none          ? "none"
                       : s.kind == st::valid       ? "valid"
                       : s.kind == st::not_trusted ? "not_trusted"
                       : s.kind == st::invalid     ? "invalid"
                                                   : "unknown";
    QString text;
    switch (s.kind) {
    case st::none:
        text = QStringLiteral("none (the file carries no Authenticode signature)");
        break;
    case st::valid:
        text = QStringLiteral("signed by %1, valid").arg(s.signer);
        break;
    case st::not_trusted:
        text = QStringLiteral("signed by %1, but Windows does not trust its certificate here: %2").arg(s.signer, s.detail);
        break;
    case st::invalid:
        text = QStringLiteral("a signature%1 that does not hold: %2")
                   .arg(s.signer.isEmpty() ? QString() : QStringLiteral(" by ") + s.signer, s.detail);
        break;
    case st::unknown:
        text = QStringLiteral("cannot be checked here: %1").arg(s.detail);
        break;
    }
    return QJsonObject{{QStringLiteral("state"), QLatin1String(kind)},
                       {QStringLiteral("signer"), s.signer},
                       {QStringLiteral("text"), text}};
}

struct library_facts
{
    QJsonObject json;
    verdict blocker{false, QString(), cli_exit::library}; // ready when nothing in the library stands in the way
    bool usable = false;
};

library_facts library_check(const QString &path)
{
    library_facts out;
    QJsonObject &o = out.json;
    const QFileInfo info(path);
    o[QStringLiteral("file")] = json_text(QDir::toNativeSeparators(info.absoluteFilePath()));
    library_diagnosis lib(info.absoluteFilePath());
    o[QStringLiteral("present")] = lib.present();
    const QString folder = QDir::toNativeSeparators(info.absolutePath());
    if (!lib.present()) {
        out.blocker.text = QStringLiteral("the firmware library %1 is not there: put the vendor's %2 into %3, or start "
                                          "the tool from the folder that holds it")
                               .arg(QDir::toNativeSeparators(info.absoluteFilePath()), info.fileName(), folder);
        return out;
    }
    hash_file(info.absoluteFilePath(), o);
    if (!lib.refusal().isEmpty()) {
        out.blocker.text = QStringLiteral("%1 is not a library file (it %2): put the vendor's %1 in its place")
                               .arg(info.fileName(), lib.refusal());
        return out;
    }

    // Where the system loads PE files: what the file's headers say, and
    // where each library it imports would be found.
    lib.read_pe();
    if (lib.pe()) {
        const quint16 wanted = firmware_library::pe_machine();
        QJsonObject p;
        const pe_info &pe = *lib.pe();
        if (!pe.has_machine) {
            p[QStringLiteral("machine")] = QStringLiteral("not a Windows library (%1)").arg(QString::fromStdString(pe.error));
            out.blocker.text = QStringLiteral("%1 is not a Windows library (%2): it is not the vendor's library")
                                   .arg(info.fileName(), QString::fromStdString(pe.error));
        } else if (pe.machine == wanted) {
            p[QStringLiteral("machine")] = QStringLiteral("x64 (%1)").arg(pe_machine_name(pe.machine));
        } else if (pe.machine == pe_machine::x86) {
            p[QStringLiteral("machine")] = QStringLiteral("a 32-bit library; the tool needs the 64-bit one");
            out.blocker.text = QStringLiteral("%1 is a 32-bit library; the tool needs the 64-bit one: ask the vendor "
                                              "for the 64-bit %2")
                                   .arg(info.fileName(), QLatin1String(orv_firmware_dll::lib_file));
        } else {
            p[QStringLiteral("machine")] =
                QStringLiteral("%1; the tool needs a 64-bit x86-64 library").arg(pe_machine_name(pe.machine));
            out.blocker.text = QStringLiteral("%1 is a library for %2; the tool needs the 64-bit x86-64 one")
                                   .arg(info.fileName(), pe_machine_name(pe.machine));
        }
        p[QStringLiteral("machine_code")] = pe.has_machine ? QStringLiteral("0x%1").arg(pe.machine, 4, 16, QLatin1Char('0'))
                                                           : QString();
        QJsonArray imports;
        for (const std::string &raw : pe.imports) {
            const QString name = QString::fromStdString(raw);
            const dll_location where = locate_dll(name, info.absolutePath());
            const QString runtime = vc_runtime_of(name);
            QString text = where.api_set  ? QStringLiteral("part of Windows (an API set)")
                           : where.loaded ? where.path + QStringLiteral(" (loaded by the tool already)")
                           : where.found  ? where.path
                                          : QStringLiteral("not found");
            if (!where.found && !runtime.isEmpty())
                text += QStringLiteral(": it belongs to %1; install it").arg(runtime);
            imports.append(QJsonObject{{QStringLiteral("name"), name},
                                       {QStringLiteral("found"), where.found},
                                       {QStringLiteral("where"), text}});
            if (!where.found && out.blocker.text.isEmpty())
                out.blocker.text = runtime.isEmpty()
                                       ? QStringLiteral("%1 needs %2, which Windows does not find: put it beside the "
                                                        "library (the vendor names it)")
                                             .arg(info.fileName(), name)
                                       : QStringLiteral("%1 needs %2, which Windows does not find: install %3")
                                             .arg(info.fileName(), name, runtime);
        }
        p[QStringLiteral("imports")] = imports;
        // System DLL names it would take from elsewhere: before it is
        // loaded, which would make them look like the tool's own.
        QJsonArray shadowing;
        for (const shadowing_dll &d : dlls_shadowing_system(info.absoluteFilePath()))
            shadowing.append(QJsonObject{{QStringLiteral("name"), d.name},
                                         {QStringLiteral("path"), d.path},
                                         {QStringLiteral("imported_by"), d.imported_by}});
        p[QStringLiteral("system_dll_names_elsewhere")] = shadowing;
        const version_facts version = read_version_resource(info.absoluteFilePath());
        p[QStringLiteral("version_resource")] =
            version.present ? QJsonValue(QJsonObject{{QStringLiteral("company"), version.company},
                                                     {QStringLiteral("product"), version.product},
                                                     {QStringLiteral("file_version"), version.file_version}})
                            : QJsonValue();
        p[QStringLiteral("signature")] = signature_json(read_signature(info.absoluteFilePath()));
        o[QStringLiteral("pe")] = p;
    }

    lib.load();
    o[QStringLiteral("loads")] = lib.loaded();
    if (!lib.loaded()) {
        o[QStringLiteral("load_error")] = lib.load_error();
        if (out.blocker.text.isEmpty())
            out.blocker.text = QStringLiteral("%1 does not load: %2").arg(info.fileName(), lib.load_error());
        return out;
    }
    // It loads: whatever it imports was found, wherever Windows took it from.
    out.blocker.text.clear();
    QJsonObject functions;
    for (std::size_t i = 0; i < library_function_names.size(); ++i)
        functions[QLatin1String(library_function_names[i])] = lib.functions()[i] != nullptr;
    o[QStringLiteral("functions")] = functions;
    if (const QString missing = lib.missing_function(); !missing.isEmpty()) {
        out.blocker.text = QStringLiteral("%1 lacks the function %2: it is not the vendor's upgrade library")
                               .arg(info.fileName(), missing);
        return out;
    }
    out.usable = true;
    out.blocker.ready = true;
    out.blocker.code = cli_exit::ok;
    return out;
}

// ---- the drives

QJsonObject drives_check(const QString &library_path, std::optional<QJsonObject> &first)
{
    QJsonObject o;
    std::unique_ptr<orv_firmware_dll> dll;
    try {
        dll = std::make_unique<orv_firmware_dll>(library_path);
    } catch (const firmware_library_error &e) {
        o[QStringLiteral("error")] = e.text().en;
        return o;
    }
    const std::vector<drive_answer> answers = query_every_drive(*dll);
    QJsonArray list;
    for (const drive_answer &a : answers)
        list.append(drive_answer_json(a));
    if (const drive_answer *a = first_answering(answers))
        first = drive_answer_json(*a);
    o[QStringLiteral("answers")] = list;
    o[QStringLiteral("first")] = first ? QJsonValue(*first) : QJsonValue();
    return o;
}

// ---- the lock and what an interrupted upgrade left

QJsonObject lock_json(const upgrade_lock::report &r)
{
    using st = upgrade_lock::report::state;
    QJsonObject o;
    o[QStringLiteral("path")] = json_text(QDir::toNativeSeparators(upgrade_lock::path()));
    o[QStringLiteral("state")] = r.what == st::free ? QStringLiteral("free")
                                 : r.what == st::busy ? QStringLiteral("held")
                                                      : QStringLiteral("unusable");
    o[QStringLiteral("exists")] = r.exists;
    o[QStringLiteral("text")] = r.text.isEmpty() ? QJsonValue() : QJsonValue(json_text(r.text));
    o[QStringLiteral("holder")] = holder_json(r.holder);
    return o;
}

// The files an upgrade of the stand-in library writes under names of their
// own before they are whole (firmware_sim/README.md), left in the drive
// folders drives/<letter>/ of the working folder by an upgrade that was cut
// short. They are only named: the next upgrade of the drive tidies up.
QStringList leftovers()
{
    QStringList found;
    for (char letter = first_drive; letter <= last_drive; ++letter) {
        const QString folder = QStringLiteral("drives/%1/").arg(QLatin1Char(letter));
        for (const char *name : {"firmware.bin.part", "device.ini.part", "firmware.bin.new", "device.ini.new"}) {
            const QFileInfo entry(folder + QLatin1String(name));
            if (entry.exists() || entry.isSymLink())
                found << QDir::toNativeSeparators(folder + QLatin1String(name));
        }
    }
    return found;
}

// ---- USB

QString class_name(int cls)
{
    switch (cls) {
    case 0x00:
        return QStringLiteral("per interface");
    case 0x03:
        return QStringLiteral("HID");
    case 0x08:
        return QStringLiteral("mass storage");
    case 0x02:
        return QStringLiteral("communications");
    case 0x0a:
        return QStringLiteral("CDC data");
    case 0xff:
        return QStringLiteral("vendor specific");
    default:
        return QStringLiteral("class %1").arg(hex2(cls));
    }
}

const char *endpoint_type(int type)
{
    static const char *const names[] = {"control", "isochronous", "bulk", "interrupt"};
    return names[type & 3];
}

QJsonObject device_json(const usb_device_facts &d)
{
    QJsonObject o;
    o[QStringLiteral("id")] = usb_id_text(d.vid, d.pid);
    o[QStringLiteral("known_product")] = is_boot_pid(d.pid);
    o[QStringLiteral("bus")] = d.bus;
    o[QStringLiteral("address")] = d.address;
    QStringList ports;
    for (uint8_t p : d.ports)
        ports << QString::number(p);
    o[QStringLiteral("port")] = ports.join(QLatin1Char('.'));
    o[QStringLiteral("may_open")] = d.open_error == 0;
    if (d.open_error != 0)
        o[QStringLiteral("open_error")] = QStringLiteral("%1 (%2)").arg(d.open_error_text, usb_error_name(d.open_error));
    o[QStringLiteral("active_configuration")] = d.active_config;
    QJsonArray configs;
    for (const usb_config_facts &c : d.configs) {
        QJsonArray interfaces;
        for (const usb_interface_facts &i : c.interfaces) {
            QJsonArray eps;
            for (const usb_endpoint_facts &e : i.endpoints)
                eps.append(QJsonObject{{QStringLiteral("address"), hex2(e.address)},
                                       {QStringLiteral("type"), QLatin1String(endpoint_type(e.type))},
                                       {QStringLiteral("direction"), (e.address & 0x80) ? "IN" : "OUT"},
                                       {QStringLiteral("max_packet"), e.max_packet}});
            QJsonObject io{{QStringLiteral("number"), i.number},
                           {QStringLiteral("alternate"), i.alt},
                           {QStringLiteral("class"), hex2(i.cls)},
                           {QStringLiteral("class_name"), class_name(i.cls)},
                           {QStringLiteral("endpoints"), eps}};
            if (c.active && d.open_error == 0) {
                if (i.kernel_driver == 0 || i.kernel_driver == 1)
                    io[QStringLiteral("kernel_driver")] = i.kernel_driver == 1;
                else
                    io[QStringLiteral("kernel_driver_error")] = usb_error_name(i.kernel_driver);
            }
            interfaces.append(io);
        }
        configs.append(QJsonObject{{QStringLiteral("value"), c.value},
                                   {QStringLiteral("active"), c.active},
                                   {QStringLiteral("interfaces"), interfaces}});
    }
    o[QStringLiteral("configurations")] = configs;
    return o;
}

[[maybe_unused]] QJsonObject hid_json(const hid_listing &listing)
{
    QJsonObject o;
    o[QStringLiteral("complete")] = listing.complete;
    if (!listing.error.isEmpty())
        o[QStringLiteral("error")] = listing.error;
    QJsonArray items;
    for (const hid_interface_info &h : listing.interfaces) {
        QJsonObject i;
        i[QStringLiteral("path")] = h.path;
        i[QStringLiteral("id")] = usb_id_text(h.vendor_id, h.product_id);
        i[QStringLiteral("interface")] = h.interface_number;
        i[QStringLiteral("usage_page")] = hex4(h.usage_page);
        i[QStringLiteral("input_report_length")] = h.input_report_length;
        i[QStringLiteral("output_report_length")] = h.output_report_length;
        i[QStringLiteral("report_ids")] = h.report_ids == hid_report_ids::none       ? QStringLiteral("none")
                                          : h.report_ids == hid_report_ids::numbered ? QStringLiteral("numbered")
                                                                                     : QStringLiteral("unknown");
        i[QStringLiteral("report_ids_inferred")] = h.report_ids_inferred;
        i[QStringLiteral("service")] = h.service;
        i[QStringLiteral("parent")] = h.parent_instance_id;
        i[QStringLiteral("parent_service")] = h.parent_service;
        if (!h.errors.isEmpty())
            i[QStringLiteral("errors")] = QJsonArray::fromStringList(h.errors);
        items.append(i);
    }
    o[QStringLiteral("interfaces")] = items;
    return o;
}

struct usb_facts
{
    QJsonObject json;
    verdict boot;
};

usb_facts usb_check()
{
    usb_facts out;
    QJsonObject &o = out.json;
    const usb_survey survey = usb_survey_vendor(boot_vid);
    o[QStringLiteral("libusb_version")] = survey.libusb_version;
    if (!survey.error.isEmpty())
        o[QStringLiteral("error")] = survey.error;
    QJsonArray devices;
    for (const usb_device_facts &d : survey.devices)
        devices.append(device_json(d));
    o[QStringLiteral("devices")] = devices;

    // The boot buttons' own search, without the send: its lines as it
    // prints them. The device it opens and claims is given back when the
    // channel goes.
    QStringList lines;
    QString found_id;
    int interface_number = -1;
    bool has_out = false;
    bool has_in = false;
    {
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        diag_capture capture;
        channel.find_usb_dev();
        lines = capture.lines();
        if (channel.usbm.usb_dev())
            found_id = usb_id_text(boot_vid, channel.usbm.usb_dev_pid());
        const usb_endpoint_ptr ep_out = channel.ep_out.load();
        has_out = bool(ep_out);
        has_in = bool(channel.ep_in.load());
        if (ep_out)
            interface_number = ep_out->interface_number();
    }
    QJsonObject search{{QStringLiteral("lines"), QJsonArray::fromStringList(lines)},
                       {QStringLiteral("device"), found_id.isEmpty() ? QJsonValue() : QJsonValue(found_id)},
                       {QStringLiteral("out_endpoint"), has_out},
                       {QStringLiteral("in_endpoint"), has_in}};
    if (interface_number >= 0)
        search[QStringLiteral("interface")] = interface_number;
    o[QStringLiteral("boot_search")] = search;

#ifdef Q_OS_LINUX
    // The rule that lets users other than root open the device.
    QString rule;
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                            "/lib/udev/rules.d"}) {
        const QString path = QDir(QLatin1String(dir)).filePath(QStringLiteral("70-orv-upgrade-tool.rules"));
        if (QFileInfo::exists(path) && rule.isEmpty())
            rule = path;
    }
    o[QStringLiteral("udev_rule")] = rule.isEmpty() ? QJsonValue() : QJsonValue(rule);
#endif

    hid_listing hid;
#ifdef _WIN32
    hid = system_boot_hid_stack()->list(boot_vid);
    o[QStringLiteral("hid")] = hid_json(hid);
    // Each device node's driver service: which driver libusb meets.
    const usb_node_listing nodes = list_usb_nodes(boot_vid);
    QJsonArray node_items;
    for (const usb_node_info &n : nodes.nodes)
        node_items.append(QJsonObject{{QStringLiteral("instance"), n.instance_id},
                                      {QStringLiteral("interface"), n.interface_number},
                                      {QStringLiteral("service"), n.service.isEmpty() ? QStringLiteral("none") : n.service}});
    QJsonObject node_json{{QStringLiteral("nodes"), node_items}};
    if (!nodes.error.isEmpty())
        node_json[QStringLiteral("error")] = nodes.error;
    o[QStringLiteral("drivers")] = node_json;
#endif

    // Where libusb has no OUT endpoint, the way the buttons take next.
    std::optional<int> hid_pick;
    if (!has_out)
        hid_pick = pick_boot_interface(hid, interface_number >= 0 ? std::optional<int>(interface_number) : std::nullopt);
    if (hid_pick) {
        const hid_interface_info &h = hid.interfaces.at(*hid_pick);
        o[QStringLiteral("boot_hid")] = QJsonObject{{QStringLiteral("device"), usb_id_text(h.vendor_id, h.product_id)},
                                                    {QStringLiteral("interface"), h.interface_number},
                                                    {QStringLiteral("path"), h.path}};
    }
    o[QStringLiteral("boot_way")] = has_out    ? QStringLiteral("libusb")
                                    : hid_pick ? QStringLiteral("hid_stack")
                                               : QStringLiteral("none");

    // The verdict for the boot buttons: the first thing in the way. A boot
    // command would find no device it can send to.
    verdict &v = out.boot;
    v.code = cli_exit::boot_no_device;
    const usb_device_facts *known = nullptr;
    for (const usb_device_facts &d : survey.devices)
        if (is_boot_pid(d.pid) && !known)
            known = &d;
    if (has_out) {
        v.ready = true;
        v.text = QStringLiteral("进入boot goes to %1, interface %2 (OUT endpoint 0x03)").arg(found_id).arg(interface_number);
    } else if (hid_pick) {
        const hid_interface_info &h = hid.interfaces.at(*hid_pick);
        v.ready = true;
        v.text = QStringLiteral("进入boot goes through Windows' HID stack to %1, interface %2 (%3)")
                     .arg(usb_id_text(h.vendor_id, h.product_id))
                     .arg(h.interface_number)
                     .arg(h.path);
    } else if (!survey.error.isEmpty()) {
        v.text = QStringLiteral("libusb cannot list the USB devices: %1").arg(survey.error);
    } else if (survey.devices.empty() && !hid.interfaces.isEmpty()) {
        const hid_interface_info &h = hid.interfaces.front();
        v.text = QStringLiteral("libusb lists no device of vendor 0x413d, yet Windows' HID stack shows %1 (%2): "
                                "libusb cannot reach the device through the driver it has here (under Wine it "
                                "lists no USB device at all), and no HID interface of the buttons' product ids "
                                "takes the 64-byte vendor report (an output report of 65 bytes)")
                     .arg(usb_id_text(h.vendor_id, h.product_id), h.path);
    } else if (survey.devices.empty()) {
        v.text = QStringLiteral("no USB device of vendor 0x413d is attached: plug the device in and check the cable "
                                "(a device already in its upgrade mode shows as a drive instead)");
    } else if (!known) {
        v.text = QStringLiteral("the attached device %1 has a product id the buttons do not look for (%2)")
                     .arg(usb_id_text(survey.devices.front().vid, survey.devices.front().pid), boot_pids_text(QStringLiteral(", ")));
    } else if (known->open_error != 0) {
        v.text = QStringLiteral("this user may not open %1 (%2): on Linux install the udev rule "
                                "70-orv-upgrade-tool.rules (see the README) or run as root")
                     .arg(usb_id_text(known->vid, known->pid), known->open_error_text);
    } else if (!found_id.isEmpty()) {
        v.text = QStringLiteral("the search found %1 but not its OUT endpoint 0x03").arg(found_id);
    } else {
        v.text = QStringLiteral("the search could not use %1: %2")
                     .arg(usb_id_text(known->vid, known->pid),
                          lines.filter(QRegularExpression(QStringLiteral("^(?!Device not find:)"))).join(QStringLiteral("; ")));
    }
    return out;
}

// ---- the console

QJsonObject console_facts()
{
    QJsonObject o;
    switch (current_console()) {
    case console_kind::classic_console:
        o[QStringLiteral("kind")] = QStringLiteral("classic console window");
        o[QStringLiteral("close_guard")] =
            QStringLiteral("during an upgrade the close button is disabled and QuickEdit is off; closing the "
                           "console all the same is held off until the upgrade ends, as far as Windows waits (about 5 s)");
        break;
    case console_kind::windows_terminal:
        o[QStringLiteral("kind")] = QStringLiteral("Windows Terminal (WT_SESSION)");
        o[QStringLiteral("close_guard")] =
            QStringLiteral("the terminal's close button cannot be disabled and QuickEdit is the terminal's own: do not "
                           "close the terminal during an upgrade (Ctrl+C is held)");
        break;
    case console_kind::terminal:
        o[QStringLiteral("kind")] = QStringLiteral("terminal");
        o[QStringLiteral("close_guard")] =
            QStringLiteral("Ctrl-C, SIGTERM and SIGHUP are held during the upgrade call; the upgrade ends first");
        break;
    case console_kind::none:
        o[QStringLiteral("kind")] = QStringLiteral("none");
        o[QStringLiteral("close_guard")] =
            QStringLiteral("no console window to guard; interrupts are held during the upgrade call");
        break;
    }
    return o;
}

// ---- text

void put(const QString &text)
{
    result_line(text);
}

void print_text(const QJsonObject &r)
{
    const QJsonObject tool = r.value(QStringLiteral("tool")).toObject();
    put(cli_program_name() + QStringLiteral(" check"));
    put(QString());
    put(QStringLiteral("tool"));
    put(QStringLiteral("  version: ") + tool.value(QStringLiteral("version")).toString());
    put(QStringLiteral("  system: %1 (%2)")
            .arg(tool.value(QStringLiteral("system")).toString(), tool.value(QStringLiteral("kernel")).toString()));
    put(QStringLiteral("  build: %1-bit, on %2")
            .arg(tool.value(QStringLiteral("bits")).toInt())
            .arg(tool.value(QStringLiteral("cpu")).toString()));
    put(QStringLiteral("  working folder: ") + tool.value(QStringLiteral("working_folder")).toString());

    const QJsonObject lib = r.value(QStringLiteral("library")).toObject();
    put(QString());
    put(QStringLiteral("firmware library"));
    put(QStringLiteral("  file: ") + lib.value(QStringLiteral("file")).toString());
    if (!lib.value(QStringLiteral("present")).toBool()) {
        put(QStringLiteral("  present: no"));
    } else {
        if (lib.contains(QStringLiteral("read_error")))
            put(QStringLiteral("  present: yes, but it cannot be read: ") + lib.value(QStringLiteral("read_error")).toString());
        else
            put(QStringLiteral("  present: yes, %1 bytes, SHA-256 %2")
                    .arg(lib.value(QStringLiteral("size")).toVariant().toLongLong())
                    .arg(lib.value(QStringLiteral("sha256")).toString()));
        const QJsonObject pe = lib.value(QStringLiteral("pe")).toObject();
        if (!pe.isEmpty()) {
            put(QStringLiteral("  machine: ") + pe.value(QStringLiteral("machine")).toString());
            const QJsonValue version = pe.value(QStringLiteral("version_resource"));
            if (version.isObject())
                put(QStringLiteral("  version resource: company %1, product %2, file version %3")
                        .arg(version[QStringLiteral("company")].toString(), version[QStringLiteral("product")].toString(),
                             version[QStringLiteral("file_version")].toString()));
            else
                put(QStringLiteral("  version resource: none"));
            put(QStringLiteral("  signature: ") + pe.value(QStringLiteral("signature"))[QStringLiteral("text")].toString());
            for (const QJsonValue &v : pe.value(QStringLiteral("imports")).toArray()) {
                const QJsonObject i = v.toObject();
                put(QStringLiteral("  imports %1: %2")
                        .arg(i.value(QStringLiteral("name")).toString(), i.value(QStringLiteral("where")).toString()));
            }
            for (const QJsonValue &v : pe.value(QStringLiteral("system_dll_names_elsewhere")).toArray())
                put(QStringLiteral("  warning: %1 would be loaded from %2 (imported by %3), not from the system folder, "
                                   "which holds a DLL of that name: remove it unless the vendor ships it")
                        .arg(v[QStringLiteral("name")].toString(), v[QStringLiteral("path")].toString(),
                             QFileInfo(v[QStringLiteral("imported_by")].toString()).fileName()));
        }
        if (lib.value(QStringLiteral("loads")).toBool()) {
            put(QStringLiteral("  loads: yes"));
            const QJsonObject fns = lib.value(QStringLiteral("functions")).toObject();
            QStringList parts;
            for (const char *name : library_function_names)
                parts << QStringLiteral("%1 %2").arg(QLatin1String(name),
                                                     fns.value(QLatin1String(name)).toBool() ? QStringLiteral("found")
                                                                                             : QStringLiteral("missing"));
            put(QStringLiteral("  functions: ") + parts.join(QStringLiteral(", ")));
        } else if (lib.contains(QStringLiteral("loads"))) {
            put(QStringLiteral("  loads: no: ") + lib.value(QStringLiteral("load_error")).toString());
        }
    }

    const QJsonObject drives = r.value(QStringLiteral("drives")).toObject();
    put(QString());
    put(QStringLiteral("drives D: to K: (the library's query, read-only)"));
    if (drives.contains(QStringLiteral("skipped"))) {
        put(QStringLiteral("  not asked: ") + drives.value(QStringLiteral("skipped")).toString());
    } else if (drives.contains(QStringLiteral("error"))) {
        put(QStringLiteral("  not asked: ") + drives.value(QStringLiteral("error")).toString());
    } else {
        for (const QJsonValue &v : drives.value(QStringLiteral("answers")).toArray()) {
            const QJsonObject a = v.toObject();
            QString line = QStringLiteral("  %1: %2").arg(a.value(QStringLiteral("drive")).toString())
                               .arg(a.value(QStringLiteral("library_code")).toInt());
            if (a.value(QStringLiteral("library_code")).toInt() == 0)
                line += QStringLiteral(" (answers: chip %1, firmware %2)")
                            .arg(a.value(QStringLiteral("pid")).toString(), a.value(QStringLiteral("vid")).toString());
            put(line);
        }
        const QJsonObject first = drives.value(QStringLiteral("first")).toObject();
        if (first.isEmpty())
            put(QStringLiteral("  first that answers: none"));
        else
            put(QStringLiteral("  first that answers: %1: (chip (PID) %2, firmware (VID) %3)")
                    .arg(first.value(QStringLiteral("drive")).toString(), first.value(QStringLiteral("pid")).toString(),
                         first.value(QStringLiteral("vid")).toString()));
    }

    const QJsonObject lock = r.value(QStringLiteral("lock")).toObject();
    put(QString());
    put(QStringLiteral("upgrade lock (one upgrade at a time on this machine)"));
    put(QStringLiteral("  file: ") + lock.value(QStringLiteral("path")).toString());
    const QString lock_state = lock.value(QStringLiteral("state")).toString();
    if (lock_state == QLatin1String("free"))
        put(lock.value(QStringLiteral("exists")).toBool() ? QStringLiteral("  free")
                                                          : QStringLiteral("  free (an upgrade makes the file)"));
    else
        put(QStringLiteral("  %1: %2").arg(lock_state, lock.value(QStringLiteral("text")).toString()));

    put(QString());
    put(QStringLiteral("left by an interrupted upgrade (the stand-in's drive folders; nothing is removed)"));
    const QJsonArray left = r.value(QStringLiteral("leftovers")).toArray();
    if (left.isEmpty())
        put(QStringLiteral("  none"));
    for (const QJsonValue &v : left)
        put(QStringLiteral("  ") + v.toString() + QStringLiteral(" (the next upgrade of that drive tidies it up)"));

    const QJsonObject usb = r.value(QStringLiteral("usb")).toObject();
    put(QString());
    put(QStringLiteral("USB devices of vendor 0x413d (libusb %1)").arg(usb.value(QStringLiteral("libusb_version")).toString()));
    if (usb.contains(QStringLiteral("error")))
        put(QStringLiteral("  listing failed: ") + usb.value(QStringLiteral("error")).toString());
    const QJsonArray devices = usb.value(QStringLiteral("devices")).toArray();
    if (usb.contains(QStringLiteral("udev_rule")))
        put(QStringLiteral("  udev rule 70-orv-upgrade-tool.rules: ")
            + (usb.value(QStringLiteral("udev_rule")).isNull()
                   ? QStringLiteral("not installed (only root may open the device; see the README)")
                   : usb.value(QStringLiteral("udev_rule")).toString()));
    if (devices.isEmpty() && !usb.contains(QStringLiteral("error")))
        put(QStringLiteral("  libusb lists none"));
    for (const QJsonValue &v : devices) {
        const QJsonObject d = v.toObject();
        put(QStringLiteral("  %1 (%2), bus %3 port %4, address %5")
                .arg(d.value(QStringLiteral("id")).toString(),
                     d.value(QStringLiteral("known_product")).toBool() ? QStringLiteral("one of the five product ids")
                                                                      : QStringLiteral("not a product id the buttons look for"))
                .arg(d.value(QStringLiteral("bus")).toInt())
                .arg(d.value(QStringLiteral("port")).toString())
                .arg(d.value(QStringLiteral("address")).toInt()));
        put(QStringLiteral("    this user may open it: ")
            + (d.value(QStringLiteral("may_open")).toBool() ? QStringLiteral("yes")
                                                            : QStringLiteral("no: ") + d.value(QStringLiteral("open_error")).toString()));
        const int active = d.value(QStringLiteral("active_configuration")).toInt();
        put(QStringLiteral("    active configuration: ")
            + (active > 0 ? QString::number(active) : active == 0 ? QStringLiteral("none (unconfigured)") : QStringLiteral("unknown")));
        for (const QJsonValue &cv : d.value(QStringLiteral("configurations")).toArray()) {
            const QJsonObject c = cv.toObject();
            put(QStringLiteral("    configuration %1%2").arg(c.value(QStringLiteral("value")).toInt())
                    .arg(c.value(QStringLiteral("active")).toBool() ? QStringLiteral(" (active)") : QString()));
            for (const QJsonValue &iv : c.value(QStringLiteral("interfaces")).toArray()) {
                const QJsonObject i = iv.toObject();
                QString line = QStringLiteral("      interface %1 alt %2: class %3 (%4)")
                                   .arg(i.value(QStringLiteral("number")).toInt())
                                   .arg(i.value(QStringLiteral("alternate")).toInt())
                                   .arg(i.value(QStringLiteral("class")).toString(), i.value(QStringLiteral("class_name")).toString());
                if (i.contains(QStringLiteral("kernel_driver")))
                    line += i.value(QStringLiteral("kernel_driver")).toBool() ? QStringLiteral(", a kernel driver is bound")
                                                                             : QStringLiteral(", no kernel driver");
                else if (i.contains(QStringLiteral("kernel_driver_error")))
                    line += QStringLiteral(", kernel driver: cannot tell (%1)").arg(i.value(QStringLiteral("kernel_driver_error")).toString());
                put(line);
                for (const QJsonValue &ev : i.value(QStringLiteral("endpoints")).toArray()) {
                    const QJsonObject e = ev.toObject();
                    put(QStringLiteral("        endpoint %1 %2 %3, %4 bytes")
                            .arg(e.value(QStringLiteral("address")).toString(), e.value(QStringLiteral("type")).toString(),
                                 e.value(QStringLiteral("direction")).toString())
                            .arg(e.value(QStringLiteral("max_packet")).toInt()));
                }
            }
        }
    }
    const QJsonObject search = usb.value(QStringLiteral("boot_search")).toObject();
    if (search.value(QStringLiteral("out_endpoint")).toBool())
        put(QStringLiteral("  进入boot would use: %1, interface %2 (OUT 0x03%3)")
                .arg(search.value(QStringLiteral("device")).toString())
                .arg(search.value(QStringLiteral("interface")).toInt())
                .arg(search.value(QStringLiteral("in_endpoint")).toBool() ? QStringLiteral(", IN 0x83") : QStringLiteral(", no IN 0x83")));
    else if (usb.contains(QStringLiteral("boot_hid"))) {
        const QJsonObject h = usb.value(QStringLiteral("boot_hid")).toObject();
        put(QStringLiteral("  进入boot would use: Windows' HID stack, %1 interface %2 (%3)")
                .arg(h.value(QStringLiteral("device")).toString())
                .arg(h.value(QStringLiteral("interface")).toInt())
                .arg(h.value(QStringLiteral("path")).toString()));
    } else
        put(QStringLiteral("  进入boot would use: no device"));
    put(QStringLiteral("  the buttons' search prints (nothing sent):"));
    for (const QJsonValue &l : search.value(QStringLiteral("lines")).toArray())
        put(QStringLiteral("    ") + l.toString());

    if (usb.contains(QStringLiteral("drivers"))) {
        const QJsonObject drivers = usb.value(QStringLiteral("drivers")).toObject();
        put(QString());
        put(QStringLiteral("USB device nodes of vendor 0x413d and their drivers (SetupAPI)"));
        if (drivers.contains(QStringLiteral("error")))
            put(QStringLiteral("  ") + drivers.value(QStringLiteral("error")).toString());
        const QJsonArray nodes = drivers.value(QStringLiteral("nodes")).toArray();
        if (nodes.isEmpty())
            put(QStringLiteral("  none"));
        for (const QJsonValue &v : nodes) {
            const QJsonObject n = v.toObject();
            const int intf = n.value(QStringLiteral("interface")).toInt();
            put(QStringLiteral("  %1: %2, service %3")
                    .arg(n.value(QStringLiteral("instance")).toString(),
                         intf >= 0 ? QStringLiteral("interface %1").arg(intf) : QStringLiteral("the device"),
                         n.value(QStringLiteral("service")).toString()));
        }
    }

    if (usb.contains(QStringLiteral("hid"))) {
        const QJsonObject hid = usb.value(QStringLiteral("hid")).toObject();
        put(QString());
        put(QStringLiteral("HID interfaces of vendor 0x413d (Windows' HID stack: SetupAPI, hid.dll)"));
        if (hid.contains(QStringLiteral("error")))
            put(QStringLiteral("  ") + hid.value(QStringLiteral("error")).toString());
        const QJsonArray items = hid.value(QStringLiteral("interfaces")).toArray();
        if (items.isEmpty())
            put(QStringLiteral("  none"));
        for (const QJsonValue &v : items) {
            const QJsonObject h = v.toObject();
            const QString ids = h.value(QStringLiteral("report_ids")).toString();
            const int out_len = h.value(QStringLiteral("output_report_length")).toInt();
            put(QStringLiteral("  %1 interface %2: %3").arg(h.value(QStringLiteral("id")).toString())
                    .arg(h.value(QStringLiteral("interface")).toInt())
                    .arg(h.value(QStringLiteral("path")).toString()));
            put(QStringLiteral("    usage page 0x%1, report lengths: input %2, output %3")
                    .arg(h.value(QStringLiteral("usage_page")).toString())
                    .arg(h.value(QStringLiteral("input_report_length")).toInt())
                    .arg(out_len));
            put(QStringLiteral("    report IDs: %1%2")
                    .arg(ids == QLatin1String("none")       ? QStringLiteral("none (the device does not number its reports")
                         : ids == QLatin1String("numbered") ? QStringLiteral("numbered (the device numbers its reports")
                                                            : QStringLiteral("unknown (")
                                                                  + QStringLiteral("the caps could not be read"),
                         ids == QLatin1String("none") && out_len == 65
                             ? QStringLiteral("; output length 65 is 64 bytes with no report ID)")
                             : QStringLiteral(")")));
            const QString service = h.value(QStringLiteral("service")).toString();
            const QString parent_service = h.value(QStringLiteral("parent_service")).toString();
            put(QStringLiteral("    driver service: %1; parent %2: %3")
                    .arg(service.isEmpty() ? QStringLiteral("none") : service,
                         h.value(QStringLiteral("parent")).toString().isEmpty() ? QStringLiteral("(unknown)")
                                                                               : h.value(QStringLiteral("parent")).toString(),
                         parent_service.isEmpty() ? QStringLiteral("none") : parent_service));
            for (const QJsonValue &e : h.value(QStringLiteral("errors")).toArray())
                put(QStringLiteral("    note: ") + e.toString());
        }
    }

    const QJsonObject console = r.value(QStringLiteral("console")).toObject();
    put(QString());
    put(QStringLiteral("console"));
    put(QStringLiteral("  ") + console.value(QStringLiteral("kind")).toString() + QStringLiteral(": ")
        + console.value(QStringLiteral("close_guard")).toString());

    put(QString());
    const QJsonObject verdicts = r.value(QStringLiteral("verdict")).toObject();
    for (const char *job : {"upgrade", "boot"}) {
        const QJsonObject v = verdicts.value(QLatin1String(job)).toObject();
        put(QStringLiteral("%1: %2%3").arg(QLatin1String(job),
                                            v.value(QStringLiteral("ready")).toBool() ? QStringLiteral("ready: ")
                                                                                     : QStringLiteral("not ready: "),
                                            v.value(QStringLiteral("text")).toString()));
    }
}

} // namespace

int run_check(const cli_request &req)
{
    cli_result result(req);
    QJsonObject &report = result.object();
    report[QStringLiteral("tool")] = tool_facts();

    // The library the other commands would load, from the caller's folder.
    const QString library_file = library_path(req.library);
    library_facts lib = library_check(QDir::current().absoluteFilePath(library_file));
    report[QStringLiteral("library")] = lib.json;

    // The lock, then the drives: an upgrade takes the lock before it asks.
    const upgrade_lock::report lock = upgrade_lock::look();
    report[QStringLiteral("lock")] = lock_json(lock);
    // What an interrupted upgrade left, before the drives are asked.
    report[QStringLiteral("leftovers")] = QJsonArray::fromStringList(leftovers());

    verdict upgrade = lib.blocker;
    std::optional<QJsonObject> first;
    if (lib.usable) {
        report[QStringLiteral("drives")] = drives_check(library_file, first);
        if (lock.what == upgrade_lock::report::state::busy) {
            upgrade.block(cli_exit::lock_held, lock.text + QStringLiteral(": wait until that upgrade has ended"));
        } else if (lock.what == upgrade_lock::report::state::unusable) {
            upgrade.block(cli_exit::lock_unusable, lock.text);
        } else if (first) {
            upgrade.ready = true;
            upgrade.text = QStringLiteral("drive %1: answers (chip (PID) %2, firmware (VID) %3)")
                               .arg(first->value(QStringLiteral("drive")).toString(),
                                    first->value(QStringLiteral("pid")).toString(),
                                    first->value(QStringLiteral("vid")).toString());
        } else {
            upgrade.block(cli_exit::no_drive,
                          QStringLiteral("no drive of D: to K: answered the library's query: attach the device in its "
                                         "upgrade mode (it then shows as a drive; 进入boot sends it there)"));
        }
    } else {
        report[QStringLiteral("drives")] =
            QJsonObject{{QStringLiteral("skipped"), QStringLiteral("the firmware library cannot be used")}};
    }

    usb_facts usb = usb_check();
    report[QStringLiteral("usb")] = usb.json;
    report[QStringLiteral("console")] = console_facts();
    report[QStringLiteral("verdict")] =
        QJsonObject{{QStringLiteral("upgrade"), verdict_json(upgrade)}, {QStringLiteral("boot"), verdict_json(usb.boot)}};
    report[QStringLiteral("require")] = req.require.isEmpty() ? QJsonValue() : QJsonValue(req.require);

    if (!req.json)
        print_text(report);
    // The report is the result: it succeeds whatever it finds, unless a
    // job's verdict is asked for.
    if (req.require.isEmpty())
        return result.end(cli_exit::ok);
    const verdict &v = req.require == QLatin1String("boot") ? usb.boot : upgrade;
    if (v.ready)
        return result.end(cli_exit::ok);
    result.set_reason(v.text);
    return result.end(v.code, QStringLiteral("%1: not ready: %2").arg(req.require, v.text));
}
