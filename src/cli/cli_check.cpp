#include "cli_check.h"

#include <QStringList>

#include "check_facts.h"
#include "cli_check_report.h"
#include "cli_output.h"
#include "library_diagnosis.h"

int run_check(const cli_request &req)
{
    cli_result result(req);
    const check_facts facts = gather_check_facts(library_path(req.library));
    QJsonObject &report = result.object();
    const QJsonObject keys = check_json(facts);
    for (auto it = keys.begin(); it != keys.end(); ++it)
        report[it.key()] = it.value();
    report[QStringLiteral("require")] = req.require.isEmpty() ? QJsonValue() : QJsonValue(req.require);

    if (!req.json)
        print_check_text(facts, cli_program_name());
    // The report is the result: it succeeds whatever it finds, unless a
    // job's verdict is asked for.
    if (req.require.isEmpty())
        return result.end(cli_exit::ok);
    const job_verdict &v = req.require == QLatin1String("boot") ? facts.boot : facts.upgrade;
    if (v.ready)
        return result.end(cli_exit::ok);
    result.set_reason(v.text);
    return result.end(verdict_exit(v), QStringLiteral("%1: not ready: %2").arg(req.require, v.text));
}

cli_exit verdict_exit(const job_verdict &v)
{
    switch (v.blocker) {
    case check_blocker::library:
        return cli_exit::library;
    case check_blocker::lock_held:
        return cli_exit::lock_held;
    case check_blocker::lock_unusable:
        return cli_exit::lock_unusable;
    case check_blocker::no_drive:
        return cli_exit::no_drive;
    case check_blocker::boot_no_device:
        return cli_exit::boot_no_device;
    case check_blocker::none:
        break;
    }
    return cli_exit::ok;
}

namespace check_words {

QString machine(const pe_info &pe)
{
    if (!pe.has_machine)
        return QStringLiteral("not a Windows library (%1)").arg(QString::fromStdString(pe.error));
    if (pe.machine == firmware_library::pe_machine())
        return QStringLiteral("x64 (%1)").arg(pe_machine_name(pe.machine));
    if (pe.machine == pe_machine::x86)
        return QStringLiteral("a 32-bit library; the tool needs the 64-bit one");
    return QStringLiteral("%1; the tool needs a 64-bit x86-64 library").arg(pe_machine_name(pe.machine));
}

QString import_where(const library_import &i)
{
    const dll_location &where = i.where;
    QString text = where.api_set  ? QStringLiteral("part of Windows (an API set)")
                   : where.loaded ? where.path + QStringLiteral(" (loaded by the tool already)")
                   : where.found  ? where.path
                                  : QStringLiteral("not found");
    if (!where.found && !i.runtime.isEmpty())
        text += QStringLiteral(": it belongs to %1; install it").arg(i.runtime);
    return text;
}

const char *signature_state(const signature_facts &s)
{
    using st = signature_facts::state;
    switch (s.kind) {
    case st::none:
        return "none";
    case st::valid:
        return "valid";
    case st::not_trusted:
        return "not_trusted";
    case st::invalid:
        return "invalid";
    case st::unknown:
        break;
    }
    return "unknown";
}

QString signature(const signature_facts &s)
{
    using st = signature_facts::state;
    switch (s.kind) {
    case st::none:
        return QStringLiteral("none (the file carries no Authenticode signature)");
    case st::valid:
        return QStringLiteral("signed by %1, valid").arg(s.signer);
    case st::not_trusted:
        return QStringLiteral("signed by %1, but Windows does not trust its certificate here: %2").arg(s.signer, s.detail);
    case st::invalid:
        return QStringLiteral("a signature%1 that does not hold: %2")
            .arg(s.signer.isEmpty() ? QString() : QStringLiteral(" by ") + s.signer, s.detail);
    case st::unknown:
        break;
    }
    return QStringLiteral("cannot be checked here: %1").arg(s.detail);
}

const char *lock_state(const upgrade_lock::report &r)
{
    using st = upgrade_lock::report::state;
    return r.what == st::free ? "free" : r.what == st::busy ? "held" : "unusable";
}

QString class_name(int cls)
{
    // Names for some of the standard USB class codes. Any other code keeps its number, so 0x0e
    // comes out as "class 0x0e".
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

// The low two bits of the value select the name, in the order the USB standard numbers the
// transfer types: 2 is bulk, 3 is interrupt.
const char *endpoint_type(int type)
{
    static const char *const names[] = {"control", "isochronous", "bulk", "interrupt"};
    // The mask keeps the index within the four names, even if a caller passes a whole attribute
    // byte with higher bits set.
    return names[type & 3];
}

const char *report_ids(hid_report_ids ids)
{
    return ids == hid_report_ids::none ? "none" : ids == hid_report_ids::numbered ? "numbered" : "unknown";
}

// At least two hex digits behind a 0x prefix: 3 gives "0x03", 0x83 gives "0x83".
QString hex2(int v)
{
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}

// Pads with zeros to at least four lower-case hex digits and never cuts: 0x3d gives "003d", 0x413d
// gives "413d". There is no 0x prefix, so callers add one where they want it.
QString hex4(int v)
{
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}

QString port(const usb_device_facts &d)
{
    QStringList ports;
    for (uint8_t p : d.ports)
        ports << QString::number(p);
    return ports.join(QLatin1Char('.'));
}

QString open_error(const usb_device_facts &d)
{
    return QStringLiteral("%1 (%2)").arg(d.open_error_text, usb_error_name(d.open_error));
}

QString console_kind_text(console_kind kind)
{
    switch (kind) {
    case console_kind::classic_console:
        return QStringLiteral("classic console window");
    case console_kind::windows_terminal:
        return QStringLiteral("Windows Terminal (WT_SESSION)");
    case console_kind::terminal:
        return QStringLiteral("terminal");
    case console_kind::none:
        break;
    }
    return QStringLiteral("none");
}

QString close_guard(console_kind kind)
{
    switch (kind) {
    case console_kind::classic_console:
        return QStringLiteral("during an upgrade the close button is disabled and QuickEdit is off; closing the "
                              "console all the same is held off until the upgrade ends, as far as Windows waits "
                              "(about 5 s)");
    case console_kind::windows_terminal:
        return QStringLiteral("the terminal's close button cannot be disabled and QuickEdit is the terminal's own: do "
                              "not close the terminal during an upgrade (Ctrl+C is held)");
    case console_kind::terminal:
        return QStringLiteral("Ctrl-C, SIGTERM and SIGHUP are held during the upgrade call; the upgrade ends first");
    case console_kind::none:
        break;
    }
    return QStringLiteral("no console window to guard; interrupts are held during the upgrade call");
}

} // namespace check_words
