// check's report as JSON, docs/json.md's keys of check.

#include <QFileInfo>
#include <QJsonArray>

#include "cli_check_report.h"
#include "cli_commands.h"
#include "cli_output.h"

using namespace check_words;

namespace {

QJsonObject tool_json(const tool_facts &t)
{
    return QJsonObject{{QStringLiteral("version"), t.version},       {QStringLiteral("system"), t.system},
                       {QStringLiteral("kernel"), t.kernel},         {QStringLiteral("cpu"), t.cpu},
                       {QStringLiteral("bits"), t.bits},             {QStringLiteral("working_folder"), t.working_folder}};
}

// What the PE headers say, and what Windows would take with the library.
QJsonObject pe_json(const pe_info &pe, const windows_library_facts &w)
{
    QJsonObject p;
    p[QStringLiteral("machine")] = machine(pe);
    p[QStringLiteral("machine_code")] =
        pe.has_machine ? QStringLiteral("0x%1").arg(pe.machine, 4, 16, QLatin1Char('0')) : QString();
    QJsonArray imports;
    for (const library_import &i : w.imports)
        imports.append(QJsonObject{{QStringLiteral("name"), i.name},
                                   {QStringLiteral("found"), i.where.found},
                                   {QStringLiteral("where"), import_where(i)}});
    p[QStringLiteral("imports")] = imports;
    QJsonArray shadowing;
    for (const shadowing_dll &d : w.shadowing)
        shadowing.append(QJsonObject{{QStringLiteral("name"), d.name},
                                     {QStringLiteral("path"), d.path},
                                     {QStringLiteral("imported_by"), d.imported_by}});
    p[QStringLiteral("system_dll_names_elsewhere")] = shadowing;
    const version_facts &v = w.version;
    p[QStringLiteral("version_resource")] =
        v.present ? QJsonValue(QJsonObject{{QStringLiteral("company"), v.company},
                                           {QStringLiteral("product"), v.product},
                                           {QStringLiteral("file_version"), v.file_version}})
                  : QJsonValue();
    p[QStringLiteral("signature")] = QJsonObject{{QStringLiteral("state"), QLatin1String(signature_state(w.signature))},
                                                 {QStringLiteral("signer"), w.signature.signer},
                                                 {QStringLiteral("text"), signature(w.signature)}};
    return p;
}

QJsonObject library_json(const library_facts &l)
{
    QJsonObject o;
    o[QStringLiteral("file")] = json_text(l.file);
    o[QStringLiteral("present")] = l.present;
    if (!l.present)
        return o;
    if (!l.read_error.isEmpty()) {
        o[QStringLiteral("read_error")] = l.read_error;
    } else {
        o[QStringLiteral("size")] = l.size;
        o[QStringLiteral("sha256")] = l.sha256;
    }
    if (l.pe && l.windows)
        o[QStringLiteral("pe")] = pe_json(*l.pe, *l.windows);
    if (!l.load_tried)
        return o;
    o[QStringLiteral("loads")] = l.loaded;
    if (!l.loaded) {
        o[QStringLiteral("load_error")] = l.load_error;
        return o;
    }
    QJsonObject functions;
    for (std::size_t i = 0; i < l.functions.size(); ++i)
        functions[QLatin1String(library_function_names[i])] = l.functions[i];
    o[QStringLiteral("functions")] = functions;
    return o;
}

QJsonObject drives_json(const drives_facts &d)
{
    switch (d.what) {
    case drives_facts::state::skipped:
        return QJsonObject{{QStringLiteral("skipped"), QStringLiteral("the firmware library cannot be used")}};
    case drives_facts::state::failed:
        return QJsonObject{{QStringLiteral("error"), d.error}};
    case drives_facts::state::asked:
        break;
    }
    QJsonArray answers;
    for (const drive_answer &a : d.answers)
        answers.append(drive_answer_json(a));
    return QJsonObject{{QStringLiteral("answers"), answers},
                       {QStringLiteral("first"), d.first ? QJsonValue(drive_answer_json(*d.first)) : QJsonValue()}};
}

QJsonObject lock_json(const lock_facts &l)
{
    const upgrade_lock::report &r = l.report;
    return QJsonObject{{QStringLiteral("path"), json_text(l.path)},
                       {QStringLiteral("state"), QLatin1String(lock_state(r))},
                       {QStringLiteral("exists"), r.exists},
                       {QStringLiteral("text"), r.text.isEmpty() ? QJsonValue() : QJsonValue(json_text(r.text))},
                       {QStringLiteral("holder"), holder_json(r.holder)}};
}

QJsonObject interface_json(const usb_device_facts &d, const usb_config_facts &c, const usb_interface_facts &i)
{
    QJsonArray eps;
    for (const usb_endpoint_facts &e : i.endpoints)
        eps.append(QJsonObject{{QStringLiteral("address"), hex2(e.address)},
                               {QStringLiteral("type"), QLatin1String(endpoint_type(e.type))},
                               {QStringLiteral("direction"), (e.address & 0x80) ? "IN" : "OUT"},
                               {QStringLiteral("max_packet"), e.max_packet}});
    QJsonObject o{{QStringLiteral("number"), i.number},
                  {QStringLiteral("alternate"), i.alt},
                  {QStringLiteral("class"), hex2(i.cls)},
                  {QStringLiteral("class_name"), class_name(i.cls)},
                  {QStringLiteral("endpoints"), eps}};
    // Asked only of the active configuration of a device this user may open.
    if (c.active && d.open_error == 0) {
        if (i.kernel_driver == 0 || i.kernel_driver == 1)
            o[QStringLiteral("kernel_driver")] = i.kernel_driver == 1;
        else
            o[QStringLiteral("kernel_driver_error")] = usb_error_name(i.kernel_driver);
    }
    return o;
}

QJsonObject device_json(const usb_device_facts &d)
{
    QJsonObject o;
    o[QStringLiteral("id")] = usb_id_text(d.vid, d.pid);
    o[QStringLiteral("known_product")] = is_boot_pid(d.pid);
    o[QStringLiteral("bus")] = d.bus;
    o[QStringLiteral("address")] = d.address;
    o[QStringLiteral("port")] = port(d);
    o[QStringLiteral("may_open")] = d.open_error == 0;
    if (d.open_error != 0)
        o[QStringLiteral("open_error")] = open_error(d);
    o[QStringLiteral("active_configuration")] = d.active_config;
    QJsonArray configs;
    for (const usb_config_facts &c : d.configs) {
        QJsonArray interfaces;
        for (const usb_interface_facts &i : c.interfaces)
            interfaces.append(interface_json(d, c, i));
        configs.append(QJsonObject{{QStringLiteral("value"), c.value},
                                   {QStringLiteral("active"), c.active},
                                   {QStringLiteral("interfaces"), interfaces}});
    }
    o[QStringLiteral("configurations")] = configs;
    return o;
}

QJsonObject hid_json(const hid_listing &listing)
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
        i[QStringLiteral("report_ids")] = QLatin1String(report_ids(h.report_ids));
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

QJsonObject nodes_json(const usb_node_listing &nodes)
{
    QJsonArray items;
    for (const usb_node_info &n : nodes.nodes)
        items.append(QJsonObject{{QStringLiteral("instance"), n.instance_id},
                                 {QStringLiteral("interface"), n.interface_number},
                                 {QStringLiteral("service"), n.service.isEmpty() ? QStringLiteral("none") : n.service}});
    QJsonObject o{{QStringLiteral("nodes"), items}};
    if (!nodes.error.isEmpty())
        o[QStringLiteral("error")] = nodes.error;
    return o;
}

QJsonObject usb_json(const usb_facts &u)
{
    QJsonObject o;
    o[QStringLiteral("libusb_version")] = u.survey.libusb_version;
    if (!u.survey.error.isEmpty())
        o[QStringLiteral("error")] = u.survey.error;
    QJsonArray devices;
    for (const usb_device_facts &d : u.survey.devices)
        devices.append(device_json(d));
    o[QStringLiteral("devices")] = devices;

    const boot_search_facts &s = u.search;
    QJsonObject search{{QStringLiteral("lines"), QJsonArray::fromStringList(s.lines)},
                       {QStringLiteral("device"), s.pid ? QJsonValue(usb_id_text(boot_vid, s.pid)) : QJsonValue()},
                       {QStringLiteral("out_endpoint"), s.out_endpoint},
                       {QStringLiteral("in_endpoint"), s.in_endpoint}};
    if (s.interface_number >= 0)
        search[QStringLiteral("interface")] = s.interface_number;
    o[QStringLiteral("boot_search")] = search;

    if (u.udev_rule)
        o[QStringLiteral("udev_rule")] = u.udev_rule->isEmpty() ? QJsonValue() : QJsonValue(*u.udev_rule);
    if (u.hid)
        o[QStringLiteral("hid")] = hid_json(*u.hid);
    if (u.nodes)
        o[QStringLiteral("drivers")] = nodes_json(*u.nodes);
    if (u.hid_pick) {
        const hid_interface_info &h = u.hid->interfaces.at(*u.hid_pick);
        o[QStringLiteral("boot_hid")] = QJsonObject{{QStringLiteral("device"), usb_id_text(h.vendor_id, h.product_id)},
                                                    {QStringLiteral("interface"), h.interface_number},
                                                    {QStringLiteral("path"), h.path}};
    }
    o[QStringLiteral("boot_way")] = boot_way_name(u.way);
    return o;
}

QJsonObject verdict_json(const job_verdict &v)
{
    return QJsonObject{{QStringLiteral("ready"), v.ready},
                       {QStringLiteral("text"), v.text},
                       {QStringLiteral("exit_code"), status(verdict_exit(v))}};
}

} // namespace

QJsonObject check_json(const check_facts &f)
{
    return QJsonObject{
        {QStringLiteral("tool"), tool_json(f.tool)},
        {QStringLiteral("library"), library_json(f.library)},
        {QStringLiteral("lock"), lock_json(f.lock)},
        {QStringLiteral("leftovers"), QJsonArray::fromStringList(f.leftovers)},
        {QStringLiteral("drives"), drives_json(f.drives)},
        {QStringLiteral("usb"), usb_json(f.usb)},
        {QStringLiteral("console"),
         QJsonObject{{QStringLiteral("kind"), console_kind_text(f.console)},
                     {QStringLiteral("close_guard"), close_guard(f.console)}}},
        {QStringLiteral("verdict"),
         QJsonObject{{QStringLiteral("upgrade"), verdict_json(f.upgrade)}, {QStringLiteral("boot"), verdict_json(f.boot)}}},
    };
}
