#pragma once

// USB access for the boot commands: usbh opens the vendor device, selects its
// configuration, finds endpoints and moves 64-byte reports; usb_thread speaks
// the framed command protocol on top of it.

#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "fifo_queue.h"

struct libusb_config_descriptor;

using frame_bytes = std::vector<uint8_t>;

namespace usb_detail {
class device;
}

// An opened device: its handle and the interfaces claimed on it. Held by
// usbh::usb_dev and by every endpoint found on it; the handle is closed when
// the last holder lets go.
using usb_device_ptr = std::shared_ptr<usb_detail::device>;

// An endpoint of the device it was found on, which it keeps open. The
// interface that holds it is claimed at its first transfer and released (and
// the kernel driver re-attached) when no endpoint of it is left.
class usb_endpoint
{
public:
    usb_endpoint(usb_device_ptr dev, uint8_t address, uint8_t attributes, uint16_t max_packet,
                 uint8_t interface_number, uint8_t alt_setting)
        : dev_(std::move(dev)), address_(address), attributes_(attributes), max_packet_(max_packet),
          interface_number_(interface_number), alt_setting_(alt_setting)
    {
    }

    uint8_t address() const { return address_; }
    uint8_t attributes() const { return attributes_; }
    uint16_t max_packet() const { return max_packet_; }
    uint8_t interface_number() const { return interface_number_; }
    uint8_t alt_setting() const { return alt_setting_; }
    const usb_device_ptr &device() const { return dev_; }

private:
    usb_device_ptr dev_;
    uint8_t address_;
    uint8_t attributes_;
    uint16_t max_packet_;
    uint8_t interface_number_;
    uint8_t alt_setting_;
};
using usb_endpoint_ptr = std::shared_ptr<usb_endpoint>;

// A failed read: the libusb error code (negative, LIBUSB_ERROR_*).
class usb_transfer_error : public std::runtime_error
{
public:
    explicit usb_transfer_error(int code);
    int code() const noexcept { return code_; }
    // The error's kind, e.g. "LIBUSB_ERROR_IO"; what() is its text.
    const char *name() const noexcept;
    bool timed_out() const noexcept;
    // An input/output error or a vanished device: worth a new discovery.
    bool device_trouble() const noexcept;

private:
    int code_;
};

// Device and endpoint access. Device-side failures end here: a search yields
// none, a write 0; only reads hand their failure to the caller. No locking:
// its single user is usb_thread.
class usbh
{
public:
    static constexpr int report_size = 64;

    // The device found by the last search; none before the first and after a
    // failed one.
    usb_device_ptr usb_dev;
    // The active configuration read after the last successful open; none
    // after a search that found no device; kept by a failed configuration.
    // Holds only the descriptor, not the device.
    std::shared_ptr<const libusb_config_descriptor> usb_cfg;
    // The product id usb_dev was found under; 0 while there is none.
    uint16_t usb_dev_pid = 0;

    // Opens the first attached device with these ids and selects its first
    // configuration. Writes the found / not-found line or the error's text.
    usb_device_ptr usbh_find_dev(uint16_t vid, uint16_t pid);
    // The same for each product id in turn, on one listing of the attached
    // devices, until one yields a configured device: the lines are those of
    // one search per id tried.
    usb_device_ptr usbh_find_dev(uint16_t vid, const std::vector<uint16_t> &pids);
    // The endpoint with this address in the configuration of usb_dev (every
    // alternate setting counts), or none.
    usb_endpoint_ptr usbh_find_ep(uint8_t endp);
    // Sends one zero-padded 64-byte report holding the first 64 bytes of
    // buf_b; up to 3 attempts with 8 ms pauses. The count the transfer
    // reports, or 0 when every attempt failed.
    int hid_ep_write(const usb_endpoint_ptr &ep, const frame_bytes &buf_b, int timeout = 1000);
    // The room of one read: a 64-byte report and the byte beyond it that
    // libusb's Windows HID backend writes (and counts) on every read.
    using read_room = std::array<unsigned char, report_size + 1>;
    // One read of a 64-byte report into `room`: at most 64 bytes, also where
    // libusb delivers one more. Throws usb_transfer_error.
    frame_bytes hid_ep_read(const usb_endpoint_ptr &ep, read_room &room, int timeout = 1000);
    // The same into a room of its own.
    frame_bytes hid_ep_read(const usb_endpoint_ptr &ep, int timeout = 1000);
};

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

// Command frame: A5, length of the whole frame (5 + payload), command,
// sub-command, payload, 00. A frame goes out in one 64-byte report: a payload
// above max_frame_payload bytes is refused with an empty frame (no length byte
// could be right for it).
inline constexpr std::size_t max_frame_payload = usbh::report_size - 5;
frame_bytes build_frame(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b = {});
// A received report cut to the frame it carries: the first (byte 1) bytes,
// or all of it when byte 1 is larger.
frame_bytes cut_frame(const frame_bytes &report);
// A whole 64-byte report went out: libusb counts 64 bytes, or 65 where the
// backend (Windows HID) counts the report-id byte it prepends.
bool report_sent(int transferred);
// Bytes for diagnostic lines: "a5 05 05 03 00".
QString frame_text(const frame_bytes &frame);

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

// What libusb tells of the attached devices of one vendor, for a report: read
// from the descriptors libusb holds and from an open that is closed again at
// once; no request or report goes to a device.
struct usb_endpoint_facts
{
    uint8_t address = 0;
    uint8_t type = 0; // bmAttributes & 3: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t max_packet = 0;
};

struct usb_interface_facts
{
    uint8_t number = 0;
    uint8_t alt = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<usb_endpoint_facts> endpoints;
    // 1: a kernel driver is bound, 0: none, else the libusb error of the
    // question (LIBUSB_ERROR_NOT_SUPPORTED where the system cannot tell);
    // only asked of the active configuration's interfaces of an open device.
    int kernel_driver = -12;
};

struct usb_config_facts
{
    uint8_t value = 0;
    bool active = false;
    std::vector<usb_interface_facts> interfaces;
};

struct usb_device_facts
{
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::vector<uint8_t> ports; // the port numbers from the root hub
    int open_error = 0;         // 0: this user may open it; else the libusb error
    QString open_error_text;
    int active_config = -1;     // bConfigurationValue; 0 unconfigured; -1 unknown
    std::vector<usb_config_facts> configs;
};

struct usb_survey
{
    QString error;            // the listing failed: why
    QString libusb_version;   // "1.0.26"
    std::vector<usb_device_facts> devices;
};

usb_survey usb_survey_vendor(uint16_t vid);

// libusb's name for an error code ("LIBUSB_ERROR_ACCESS").
QString usb_error_name(int code);
