#include "usb_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "diag.h"

usb_thread::usb_thread(uint16_t vid_, uint16_t pid_, uint8_t in_endp, uint8_t out_endp)
    : vid(vid_), pid(pid_), ep_in_num(in_endp), ep_out_num(out_endp)
{
}

usb_thread::~usb_thread()
{
    stop();
}

bool usb_thread::find_usb_dev()
{
    std::lock_guard<std::mutex> lock(discovery_mutex_);
    // Let go of the endpoints first: they hold the previous device open, and
    // it must be given back before the search can claim it again.
    ep_out.store({});
    ep_in.store({});

    const std::vector<uint16_t> ids = pid == any_pid ? std::vector<uint16_t>(m_pid_list.begin(), m_pid_list.end())
                                                     : std::vector<uint16_t>{pid};
    const bool found = bool(usbm.usbh_find_dev(vid, ids));

    bool outcome = false;
    if (found) {
        usb_endpoint_ptr out = usbm.usbh_find_ep(ep_out_num);
        ep_out.store(out);
        usb_endpoint_ptr in = usbm.usbh_find_ep(ep_in_num);
        ep_in.store(in);
        outcome = out && in;
    }
    in_q.put(outcome);
    return outcome;
}

send_result usb_thread::hw_send_cmd(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b, int timeout)
{
    const frame_bytes frame = build_frame(cmd, sub_cmd, val_b);
    const usb_endpoint_ptr out = ep_out.load();
    if (!out)
        return {};
    if (frame.empty()) {
        // Nothing of it goes out: no prefix of a frame would make sense.
        diag_line({QStringLiteral("发送失败!"), frame_text({cmd, sub_cmd}),
                   QStringLiteral("(%1-byte payload, at most %2 fit one report)")
                       .arg(val_b.size())
                       .arg(max_frame_payload)});
        return {};
    }

    while (std::optional<frame_bytes> stale = ack_q.try_take())
        diag_line({QStringLiteral("invalid ack:"), frame_text(*stale)});

    // Set before the report goes out, so a reply that comes at once is routed.
    ack_cmd = cmd;
    int written = 0;
    try {
        written = usbm.hid_ep_write(out, frame);
    } catch (...) {
        written = 0;
    }
    if (!report_sent(written)) {
        diag_line({QStringLiteral("发送失败!"), frame_text(frame)});
        ack_cmd = no_ack;
        return {};
    }
    diag_line({QStringLiteral("cmd out:"), frame_text(frame)});

    send_result result;
    result.sent = true;
    if (cmd != cmd_without_reply) {
        result.reply = ack_q.take_for(std::chrono::milliseconds(timeout < 0 ? 0 : timeout));
        if (!result.reply)
            diag_line({});
    }
    ack_cmd = no_ack;
    return result;
}

void usb_thread::take_report(const frame_bytes &data)
{
    if (data.size() < 5)
        return;
    diag_line({QStringLiteral("cmd in:0x%1 0x%2 0x%3").arg(diag_hex(data[2]), diag_hex(data[3]), diag_hex(data[4]))});
    const frame_bytes frame = cut_frame(data);
    in_q.put(frame);
    if (ack_cmd != no_ack)
        ack_q.put(frame);
}

void usb_thread::run()
{
    while (!stop_requested_) {
        try {
            usb_endpoint_ptr in = ep_in.load();
            if (in && ep_out.load()) {
                try {
                    const frame_bytes data = usbm.hid_ep_read(in, read_timeout_ms);
                    in.reset();
                    take_report(data);
                } catch (const usb_transfer_error &e) {
                    // A read that simply times out is the idle case.
                    if (e.timed_out())
                        continue;
                    diag_line({QStringLiteral("USB transfer error:"), QString::fromUtf8(e.name()),
                               QString::fromUtf8(e.what()), QString::number(e.code())});
                    if (e.device_trouble()) {
                        in.reset();
                        find_usb_dev();
                    }
                }
            } else if (!find_usb_dev()) {
                std::unique_lock<std::mutex> lock(stop_mutex_);
                stop_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return bool(stop_requested_); });
            }
        } catch (...) {
            // Nothing stops the reader but its owner.
        }
    }
}

void usb_thread::start()
{
    if (reader_.joinable())
        return;
    stop_requested_ = false;
    reader_ = std::thread([this] { run(); });
}

void usb_thread::stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_requested_ = true;
    }
    stop_cv_.notify_all();
    if (reader_.joinable())
        reader_.join();
}
