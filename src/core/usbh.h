#pragma once

// The libusb device of the boot commands: usbh opens the vendor device,
// selects its configuration, finds endpoints and moves 64-byte reports; the
// channel (usb_thread.h) speaks the framed command protocol on top of it.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "usb_frame.h"

struct libusb_config_descriptor;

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
// its one caller is the channel (usb_thread), which keeps its searches apart.
class usbh
{
public:
    static constexpr int report_size = usb_report_size;

    // The device found by the last search; none before the first and after a
    // failed one.
    const usb_device_ptr &usb_dev() const { return usb_dev_; }
    // The active configuration read after the last successful open; none
    // after a search that found no device; kept by a failed configuration.
    // Holds only the descriptor, not the device.
    const std::shared_ptr<const libusb_config_descriptor> &usb_cfg() const { return usb_cfg_; }
    // The product id usb_dev was found under; 0 while there is none.
    uint16_t usb_dev_pid() const { return usb_dev_pid_; }
    // The libusb errors the last search met, in the order of its lines: a
    // listing that failed (once for each id), a device found that could not
    // be opened or configured. Empty when every id was simply not there.
    const std::vector<int> &search_errors() const { return search_errors_; }
    // Lets go of the device found last (the endpoints found on it keep it
    // open while they live), as a search does before it looks again.
    void release_device()
    {
        usb_dev_.reset();
        usb_dev_pid_ = 0;
    }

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

private:
    usb_device_ptr usb_dev_;
    std::shared_ptr<const libusb_config_descriptor> usb_cfg_;
    uint16_t usb_dev_pid_ = 0;
    std::vector<int> search_errors_;
};
