#include "boot_rules.h"

#include <QStringList>

#include <algorithm>
#include <memory>

#include "diag.h"

namespace {

constexpr int hid_output_report_length = usbh::report_size + 1;

int vendor_of(const hid_interface_info &h)
{
    return h.vendor_id >= 0 ? h.vendor_id : device_id_field(h.path, QStringLiteral("VID"), 4);
}

bool vendor_usage_page(const hid_interface_info &h)
{
    return h.usage_page >= 0xFF00;
}

} // namespace

int hid_product_id(const hid_interface_info &h)
{
    return h.product_id >= 0 ? h.product_id : device_id_field(h.path, QStringLiteral("PID"), 4);
}

int boot_pid_rank(int pid)
{
    return static_cast<int>(std::find(m_pid_list.begin(), m_pid_list.end(), pid) - m_pid_list.begin());
}

bool is_boot_pid(int pid)
{
    return boot_pid_rank(pid) < static_cast<int>(m_pid_list.size());
}

QString boot_way_name(boot_way way)
{
    switch (way) {
    case boot_way::libusb:
        return QStringLiteral("libusb");
    case boot_way::hid_stack:
        return QStringLiteral("hid_stack");
    case boot_way::none:
        break;
    }
    return QStringLiteral("none");
}

boot_command boot_command_for(boot_target target)
{
    return {usb_thread::cmd_without_reply, static_cast<uint8_t>(target == boot_target::mcu ? 0x83 : 0x03)};
}

QString boot_result_text(boot_target target, bool sent)
{
    const QString what = target == boot_target::mcu ? QStringLiteral("mcu 进入boot") : QStringLiteral("进入boot");
    return what + (sent ? QStringLiteral("成功") : QStringLiteral("失败"));
}

QString usb_id_text(int vid, int pid)
{
    return QStringLiteral("%1:%2").arg(vid, 4, 16, QLatin1Char('0')).arg(pid, 4, 16, QLatin1Char('0'));
}

QString boot_pids_text(const QString &last_separator)
{
    QStringList ids;
    for (uint16_t pid : m_pid_list)
        ids << QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0'));
    const QString last = ids.takeLast();
    return ids.join(QStringLiteral(", ")) + last_separator + last;
}

frame_bytes hid_boot_report(boot_target target)
{
    const boot_command c = boot_command_for(target);
    const frame_bytes frame = build_frame(c.cmd, c.sub_cmd);
    frame_bytes report(hid_output_report_length, 0); // report ID 0 first
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    return report;
}

std::optional<int> pick_boot_interface(const hid_listing &listing, std::optional<int> out_interface)
{
    for (uint16_t pid : m_pid_list) {
        for (int i = 0; i < listing.interfaces.size(); ++i) {
            const hid_interface_info &h = listing.interfaces.at(i);
            if (vendor_of(h) != boot_vid || hid_product_id(h) != pid || h.output_report_length != hid_output_report_length)
                continue;
            // A device of one interface has no interface number in its path.
            const bool carries_report = out_interface && h.interface_number >= 0
                                            ? h.interface_number == *out_interface
                                            : vendor_usage_page(h);
            if (carries_report)
                return i;
        }
    }
    return std::nullopt;
}

bool boot_device_found(usb_thread &channel, boot_hid_stack *hid)
{
    channel.find_usb_dev();
    if (channel.ep_out.load())
        return true;
    return hid && pick_boot_interface(hid->list(boot_vid), std::nullopt);
}

boot_outcome run_boot(usb_thread &channel, boot_target target, boot_hid_stack *hid)
{
    const boot_command c = boot_command_for(target);
    channel.find_usb_dev();
    const send_result sent = channel.hw_send_cmd(c.cmd, c.sub_cmd);

    boot_outcome out;
    const usb_endpoint_ptr ep = channel.ep_out.load();
    if (ep) {
        out.way = boot_way::libusb;
        out.pid = channel.usbm.usb_dev_pid();
        out.interface_number = ep->interface_number();
    }
    if (sent.sent) {
        out.what = boot_outcome::kind::sent;
        return out;
    }
    out.what = ep ? boot_outcome::kind::not_sent : boot_outcome::kind::no_device;
    if (!hid)
        return out;

    const hid_listing listing = hid->list(boot_vid);
    const std::optional<int> pick =
        pick_boot_interface(listing, ep ? std::optional<int>(ep->interface_number()) : std::nullopt);
    if (!pick)
        return out;
    const hid_interface_info &h = listing.interfaces.at(*pick);
    const hid_write_result w = hid->write(h.path, hid_boot_report(target));
    out.way = boot_way::hid_stack;
    out.pid = static_cast<uint16_t>(hid_product_id(h));
    out.interface_number = h.interface_number;
    out.hid_path = h.path;
    const QString frame = frame_text(build_frame(c.cmd, c.sub_cmd));
    if (w.written) {
        out.what = boot_outcome::kind::sent;
        diag_line({QStringLiteral("HID report to"), h.path, QStringLiteral("sent:"), frame});
    } else {
        out.what = boot_outcome::kind::not_sent;
        out.reason = w.error;
        diag_line({QStringLiteral("HID report to"), h.path, QStringLiteral("not sent:"), frame, QStringLiteral("-"),
                   w.error});
    }
    return out;
}

boot_outcome run_boot(usb_thread &channel, boot_target target)
{
    const std::unique_ptr<boot_hid_stack> hid = system_boot_hid_stack();
    return run_boot(channel, target, hid.get());
}
