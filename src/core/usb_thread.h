#pragma once

// The command channel of the boot commands: usb_thread speaks the framed
// command protocol over usbh's device access, with discovery over the
// product id list and, when started, a reader thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "fifo_queue.h"
#include "usb_frame.h"
#include "usbh.h"

struct send_result
{
    bool sent = false;
    std::optional<frame_bytes> reply;
};

// Product ids tried, in this order, when usb_thread's pid is the wildcard.
inline constexpr uint16_t any_pid = 0xFFFF;
inline constexpr std::array<uint16_t, 5> m_pid_list = {0x2101, 0x2107, 0x2103, 0x2104, 0x2106};

// The channel of the boot commands: the vendor, any product id of the list,
// and the vendor HID endpoints.
inline constexpr uint16_t boot_vid = 0x413D;
inline constexpr uint8_t boot_in_endp = 0x83;
inline constexpr uint8_t boot_out_endp = 0x03;


// An endpoint field that the caller's thread and the reader share.
class shared_endpoint
{
public:
    usb_endpoint_ptr load() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return p_;
    }
    void store(usb_endpoint_ptr p)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            p_.swap(p);
        }
        // The endpoint held before (now in p) is let go outside the lock.
    }

private:
    mutable std::mutex m_;
    usb_endpoint_ptr p_;
};

// What the channel reports on in_q: a discovery outcome or a received frame.
using channel_event = std::variant<bool, frame_bytes>;

// The command channel: discovery, framed commands and, when started, a
// reader thread that receives the device's reports.
class usb_thread
{
public:
    static constexpr uint8_t no_ack = 255;
    static constexpr uint8_t cmd_without_reply = 5;
    static constexpr int read_timeout_ms = 32;

    // Touches no device.
    usb_thread(uint16_t vid, uint16_t pid, uint8_t in_endp, uint8_t out_endp);
    // Stops and joins the reader if it was started.
    ~usb_thread();
    usb_thread(const usb_thread &) = delete;
    usb_thread &operator=(const usb_thread &) = delete;

    const uint16_t vid;
    const uint16_t pid; // any_pid: each id of m_pid_list in turn
    const uint8_t ep_in_num;
    const uint8_t ep_out_num;
    usbh usbm;
    shared_endpoint ep_out;
    shared_endpoint ep_in;
    // The command being sent or whose reply is awaited; no_ack when none.
    std::atomic<uint8_t> ack_cmd{no_ack};
    fifo_queue<frame_bytes> ack_q;  // replies: frames received while ack_cmd is set
    fifo_queue<channel_event> in_q; // every discovery outcome and received frame

    // True when the device and both endpoints were found.
    bool find_usb_dev();
    // Sends one command; waits up to `timeout` ms for a reply unless cmd is 5.
    // A payload that does not fit one frame sends nothing: the line
    // "发送失败!" and a result that is not sent.
    send_result hw_send_cmd(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b = {}, int timeout = 1000);

    // The reader loop: runs until stop() is asked for.
    void run();
    // Runs run() on a thread of its own (once); stop() ends and joins it.
    // Only the tests start the reader: the window and the command line send
    // commands that need no reply, on their own thread.
    void start();
    void stop();

private:
    void take_report(const frame_bytes &data);

    std::mutex discovery_mutex_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::atomic<bool> stop_requested_{false};
    std::thread reader_;
};

