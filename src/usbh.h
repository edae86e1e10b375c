#pragma once

// USB access for the boot commands: usbh opens the vendor device, selects its
// configuration, finds endpoints and moves 64-byte reports; usb_thread speaks
// the framed command protocol on top of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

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

    // Opens the first attached device with these ids and selects its first
    // configuration. Writes the found / not-found line or the error's text.
    usb_device_ptr usbh_find_dev(uint16_t vid, uint16_t pid);
    // The endpoint with this address in the configuration of usb_dev (every
    // alternate setting counts), or none.
    usb_endpoint_ptr usbh_find_ep(uint8_t endp);
    // Sends one zero-padded 64-byte report holding the first 64 bytes of
    // buf_b; up to 3 attempts with 8 ms pauses. The count the transfer
    // reports, or 0 when every attempt failed.
    int hid_ep_write(const usb_endpoint_ptr &ep, const frame_bytes &buf_b, int timeout = 1000);
    // One read of up to 64 bytes. Throws usb_transfer_error.
    frame_bytes hid_ep_read(const usb_endpoint_ptr &ep, int timeout = 1000);
};

struct send_result
{
    bool sent = false;
    std::optional<frame_bytes> reply;
};

class usb_thread
{
public:
    usb_thread(uint16_t vid, uint16_t pid, uint8_t in_endp, uint8_t out_endp);
    bool find_usb_dev();
    send_result hw_send_cmd(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b = {}, int timeout = 1000);
};
