/*
 * Collects what bears on an upgrade and on the boot buttons into one snapshot, and reduces it to
 * two verdicts, each a yes or no with a text and a kind of blocker. gather_check_facts runs the
 * helpers in a fixed order; they hand back plain facts by value and share no state between them.
 * The upgrade verdict weighs the library, then the lock, then the drives, while the boot verdict
 * rests on the USB facts alone. A library that cannot be read or loaded and a USB search that
 * finds nothing become fields of the snapshot, so the later steps still run.
 */
#include "check_facts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <algorithm>
#include <memory>

#include "diag.h"
#include "image_file.h"
#include "orv_firmware_dll.h"
#include "platform/hid_stack.h"
#include "usb_context.h"
#include "usb_thread.h"

#ifndef ORV_PROJECT_VERSION
#define ORV_PROJECT_VERSION "unknown"
#endif

namespace {

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

tool_facts gather_tool()
{
    tool_facts t;
    t.version = QLatin1String(ORV_PROJECT_VERSION);
    t.system = QSysInfo::prettyProductName();
    t.kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    t.cpu = QSysInfo::currentCpuArchitecture();
    // The width of this process, not of the system: 8-byte pointers give 8 * 8 = 64, and a 32-bit
    // build reports 32 even on a 64-bit system.
    t.bits = static_cast<int>(sizeof(void *) * 8);
    t.working_folder = native(QDir::currentPath());
    return t;
}

// ---- the firmware library

// The file's size and SHA-256, read without an open that can wait.
void hash_file(const QString &path, library_facts &out)
{
    QFile file;
    // An empty refusal means the file is open for reading; otherwise the text goes to read_error,
    // and size and sha256 stay as they were.
    const QString refusal = open_regular_file(path, file);
    if (!refusal.isEmpty()) {
        out.read_error = refusal;
        return;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    char buf[65536];
    for (;;) {
        const qint64 n = file.read(buf, sizeof buf);
        // read gives -1 on an error and 0 at the end of the file. Size and digest are stored only
        // after the loop, so a read that breaks off leaves an error and no hash of the part
        // already seen.
        if (n < 0) {
            out.read_error = file.errorString();
            return;
        }
        if (n == 0)
            break;
        // fromRawData wraps buf without copying it, which holds because addData has consumed the
        // bytes before the next read overwrites them. n is at most 65536, so the cast to int loses
        // nothing.
        hash.addData(QByteArray::fromRawData(buf, static_cast<int>(n)));
        size += n;
    }
    out.size = size;
    out.sha256 = QString::fromLatin1(hash.result().toHex());
}

// Works in stages, each entered only when the one before allows it: presence, then hash and
// refusal, then headers and load. A file that is absent or refused is never loaded.
library_facts gather_library(const QString &path)
{
    library_facts out;
    const QFileInfo info(path);
    out.file = native(info.absoluteFilePath());
    out.name = info.fileName();
    out.folder = native(info.absolutePath());
    library_diagnosis lib(info.absoluteFilePath());
    out.present = lib.present();
    if (out.present) {
        hash_file(info.absoluteFilePath(), out);
        out.refusal = lib.refusal();
    }
    if (out.present && out.refusal.isEmpty()) {
        // The headers, and where Windows would take what the library
        // imports, before it is loaded.
        lib.read_pe();
        out.pe = lib.pe();
        if (out.pe)
            out.windows = windows_library_facts_of(info.absoluteFilePath(), *out.pe);
        lib.load();
        // Set whatever the outcome, so that a library that failed to load can be told from one
        // that was never tried.
        out.load_tried = true;
        out.loaded = lib.loaded();
        out.load_error = lib.load_error();
        // Slot i tells whether the i-th function has an address. The loop is bounded by
        // out.functions, so both arrays must keep the same order and length.
        for (std::size_t i = 0; i < out.functions.size(); ++i)
            out.functions[i] = lib.functions()[i] != nullptr;
        out.missing_function = lib.missing_function();
    }
    // Taken last, after whichever stages ran; library_blocker and gather_check_facts branch on it.
    out.what = lib.what();
    return out;
}

// Why the library does not load, where its headers tell more than the
// loader's words: not a Windows library, one for another machine, or a DLL it
// imports that Windows does not find.
QString headers_blocker(const library_facts &l)
{
    // Without headers there is nothing to add, and library_blocker falls back to the loader's own
    // words.
    if (!l.pe)
        return QString();
    const pe_info &pe = *l.pe;
    if (!pe.has_machine)
        return QStringLiteral("%1 is not a Windows library (%2): it is not the vendor's library")
            .arg(l.name, QString::fromStdString(pe.error));
    if (pe.machine != firmware_library::pe_machine())
        return pe.machine == pe_machine::x86
                   ? QStringLiteral("%1 is a 32-bit library; the tool needs the 64-bit one: ask the vendor for the "
                                    "64-bit %2")
                         .arg(l.name, QLatin1String(library_file_name))
                   : QStringLiteral("%1 is a library for %2; the tool needs the 64-bit x86-64 one")
                         .arg(l.name, pe_machine_name(pe.machine));
    // Only the first import not found is named: with two missing, the second is reported once the
    // first is in place. The advice is to install the runtime where one is known, else to supply
    // the DLL itself.
    if (l.windows)
        for (const library_import &i : l.windows->imports)
            if (!i.where.found)
                return i.runtime.isEmpty()
                           ? QStringLiteral("%1 needs %2, which Windows does not find: put it beside the library (the "
                                            "vendor names it)")
                                 .arg(l.name, i.name)
                           : QStringLiteral("%1 needs %2, which Windows does not find: install %3")
                                 .arg(l.name, i.name, i.runtime);
    return QString();
}

// The first thing in the library that stands in an upgrade's way, or none.
QString library_blocker(const library_facts &l)
{
    using v = library_diagnosis::verdict;
    switch (l.what) {
    case v::usable:
        return QString();
    case v::missing:
        return QStringLiteral("the firmware library %1 is not there: put the vendor's %2 into %3, or start the tool "
                              "from the folder that holds it")
            .arg(l.file, l.name, l.folder);
    case v::not_regular:
        return QStringLiteral("%1 is not a library file (it %2): put the vendor's %1 in its place").arg(l.name, l.refusal);
    case v::lacks_function:
        return QStringLiteral("%1 lacks the function %2: it is not the vendor's upgrade library")
            .arg(l.name, l.missing_function);
    // Both go on to the headers' explanation below, which gives way to the load error when the
    // headers show no cause.
    case v::wrong_machine:
    case v::unloadable:
        break;
    }
    const QString headers = headers_blocker(l);
    return headers.isEmpty() ? QStringLiteral("%1 does not load: %2").arg(l.name, l.load_error) : headers;
}

// ---- the drives, the lock and what an interrupted upgrade left

drives_facts ask_drives(const QString &library_file)
{
    drives_facts out;
    std::unique_ptr<orv_firmware_dll> dll;
    try {
        // Built inside the try but used after it, hence the pointer declared outside. A
        // firmware_library_error ends the function here, before a drive is asked.
        dll = std::make_unique<orv_firmware_dll>(library_file);
    } catch (const firmware_library_error &e) {
        out.what = drives_facts::state::failed;
        out.error = e.text().en;
        return out;
    }
    out.what = drives_facts::state::asked;
    out.answers = query_every_drive(*dll);
    // A copy, so it does not depend on the list. It stays empty when no drive answered, which
    // upgrade_verdict reports as no_drive.
    if (const drive_answer *a = first_answering(out.answers))
        out.first = *a;
    return out;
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
            // exists follows a link and is false when the target is gone, so isSymLink is asked
            // too: a dangling drives/D/firmware.bin.part is still named.
            const QFileInfo entry(folder + QLatin1String(name));
            if (entry.exists() || entry.isSymLink())
                found << native(folder + QLatin1String(name));
        }
    }
    return found;
}

// Returns at the first obstacle, so library, lock and drives must be filled in f beforehand. With
// a usable library and a busy lock the answer is lock_held, even if a drive has answered.
job_verdict upgrade_verdict(const check_facts &f)
{
    if (f.library.what != library_diagnosis::verdict::usable)
        return {false, library_blocker(f.library), check_blocker::library};
    using st = upgrade_lock::report::state;
    if (f.lock.report.what == st::busy)
        return {false, f.lock.report.text + QStringLiteral(": wait until that upgrade has ended"),
                check_blocker::lock_held};
    if (f.lock.report.what == st::unusable)
        return {false, f.lock.report.text, check_blocker::lock_unusable};
    if (const std::optional<drive_answer> &a = f.drives.first)
        return {true,
                QStringLiteral("drive %1: answers (chip (PID) %2, firmware (VID) %3)")
                    .arg(QString(QLatin1Char(a->drive)), a->pid, a->vid),
                check_blocker::none};
    return {false,
            QStringLiteral("no drive of D: to K: answered the library's query: attach the device in its upgrade mode "
                           "(it then shows as a drive; 进入boot sends it there)"),
            check_blocker::no_drive};
}

// ---- USB

// The boot buttons' own search, without the send: what it found and the
// lines it prints. The device it opens and claims is given back when the
// channel goes.
boot_search_facts search_as_the_buttons_do()
{
    boot_search_facts out;
    usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
    // Has to exist before the search, whose lines it collects.
    diag_capture capture;
    channel.find_usb_dev();
    out.lines = capture.lines();
    if (channel.usbm.usb_dev())
        out.pid = channel.usbm.usb_dev_pid();
    // Loaded once into a local, so that the null test and the interface number concern the same
    // endpoint. It keeps the device open as well, but as a later local it is destroyed before the
    // channel.
    const usb_endpoint_ptr ep_out = channel.ep_out.load();
    out.out_endpoint = bool(ep_out);
    out.in_endpoint = bool(channel.ep_in.load());
    if (ep_out)
        out.interface_number = ep_out->interface_number();
    out.errors = channel.usbm.search_errors();
    return out;
}

// The search's channel is gone before the HID stack is listed, so this process no longer holds the
// device through it by then.
usb_facts gather_usb()
{
    usb_facts out;
    out.survey = usb_survey_vendor(boot_vid);
    out.search = search_as_the_buttons_do();
    out.udev_rule = installed_udev_rule();
    // No stack leaves hid empty, which is different from a stack that lists no interfaces; the
    // pick below and boot_verdict both rely on that.
    if (const std::unique_ptr<boot_hid_stack> stack = system_boot_hid_stack())
        out.hid = stack->list(boot_vid);
    out.nodes = usb_driver_nodes(boot_vid);
    // Where libusb has no OUT endpoint, the way the buttons take next.
    if (!out.search.out_endpoint && out.hid)
        out.hid_pick = pick_boot_interface(*out.hid, out.search.interface_number >= 0
                                                         ? std::optional<int>(out.search.interface_number)
                                                         : std::nullopt);
    // libusb comes first whenever it has the OUT endpoint; no HID pick is made in that case.
    out.way = out.search.out_endpoint ? boot_way::libusb : out.hid_pick ? boot_way::hid_stack : boot_way::none;
    return out;
}

// The verdict for the boot buttons: where a press would send the report,
// or the first thing in the way.
job_verdict boot_verdict(const usb_facts &u)
{
    const usb_survey &survey = u.survey;
    const boot_search_facts &search = u.search;
    // A pid of 0 stands for no device, and found is then empty, which the last branches below
    // test.
    const QString found = search.pid ? usb_id_text(boot_vid, search.pid) : QString();
    if (search.out_endpoint)
        return {true,
                QStringLiteral("进入boot goes to %1, interface %2 (OUT endpoint 0x03)")
                    .arg(found)
                    .arg(search.interface_number),
                check_blocker::none};
    if (u.hid_pick) {
        // The pick is an index into this same listing. gather_usb makes one only when hid is set,
        // so u.hid can be dereferenced here.
        const hid_interface_info &h = u.hid->interfaces.at(*u.hid_pick);
        return {true,
                QStringLiteral("进入boot goes through Windows' HID stack to %1, interface %2 (%3)")
                    .arg(usb_id_text(h.vendor_id, h.product_id))
                    .arg(h.interface_number)
                    .arg(h.path),
                check_blocker::none};
    }
    // From here on the answer is no, with the same blocker throughout; only the text varies.
    job_verdict v{false, QString(), check_blocker::boot_no_device};
    const auto known = std::find_if(survey.devices.begin(), survey.devices.end(),
                                    [](const usb_device_facts &d) { return is_boot_pid(d.pid); });
    // The order of these tests matters: front() is reached only once the list is known not to be
    // empty, and known is dereferenced only after it has been compared with end().
    if (!survey.error.isEmpty()) {
        v.text = QStringLiteral("libusb cannot list the USB devices: %1").arg(survey.error);
    } else if (survey.devices.empty() && u.hid && !u.hid->interfaces.isEmpty()) {
        const hid_interface_info &h = u.hid->interfaces.front();
        v.text = QStringLiteral("libusb lists no device of vendor 0x413d, yet Windows' HID stack shows %1 (%2): "
                                "libusb cannot reach the device through the driver it has here (under Wine it "
                                "lists no USB device at all), and no HID interface of the buttons' product ids "
                                "takes the 64-byte vendor report (an output report of 65 bytes)")
                     .arg(usb_id_text(h.vendor_id, h.product_id), h.path);
    } else if (survey.devices.empty()) {
        v.text = QStringLiteral("no USB device of vendor 0x413d is attached: plug the device in and check the cable "
                                "(a device already in its upgrade mode shows as a drive instead)");
    } else if (known == survey.devices.end()) {
        v.text = QStringLiteral("the attached device %1 has a product id the buttons do not look for (%2)")
                     .arg(usb_id_text(survey.devices.front().vid, survey.devices.front().pid),
                          boot_pids_text(QStringLiteral(", ")));
    } else if (known->open_error != 0) {
        // This error comes from the survey, not from the search, and is tied to the first device
        // with a boot product id.
        v.text = QStringLiteral("this user may not open %1 (%2): on Linux install the udev rule "
                                "70-orv-upgrade-tool.rules (see the README) or run as root")
                     .arg(usb_id_text(known->vid, known->pid), known->open_error_text);
    } else if (!found.isEmpty()) {
        v.text = QStringLiteral("the search found %1 but not its OUT endpoint 0x03").arg(found);
    } else {
        // The survey noted no open error, yet the search ended without a device, so its own errors
        // explain why. A failed listing counts once for each id, so a text can repeat.
        QStringList errors;
        for (int e : search.errors)
            errors << usb_error_text(e);
        v.text = QStringLiteral("the search could not use %1: %2")
                     .arg(usb_id_text(known->vid, known->pid), errors.join(QStringLiteral("; ")));
    }
    return v;
}

} // namespace

check_facts gather_check_facts(const QString &library_file)
{
    check_facts f;
    f.tool = gather_tool();
    // A relative name is resolved against the working folder; an absolute one stays as it is.
    f.library = gather_library(QDir::current().absoluteFilePath(library_file));
    // The lock, then the drives: an upgrade takes the lock before it asks.
    f.lock.path = native(upgrade_lock::path());
    f.lock.report = upgrade_lock::look();
    // What an interrupted upgrade left, before the drives are asked.
    f.leftovers = leftovers();
    // Otherwise drives keeps its initial state, and upgrade_verdict stops at the library before it
    // looks at them.
    if (f.library.what == library_diagnosis::verdict::usable)
        f.drives = ask_drives(library_file);
    f.usb = gather_usb();
    f.console = current_console();
    // The verdicts come last because they only read what the steps above have filled in.
    f.upgrade = upgrade_verdict(f);
    f.boot = boot_verdict(f.usb);
    return f;
}
