#include "usbh.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "diag.h"
#include "usb_context.h"

// On Windows the tool ships libusb-1.0.dll beside the executable; it is
// linked in the ordinary way, so no path to it is needed here.

namespace {

constexpr int write_attempts = 3;
constexpr auto write_retry_pause = std::chrono::milliseconds(8);

void error_line(int code)
{
    diag_line({usb_error_text(code)});
}

QString endpoint_text(const libusb_endpoint_descriptor &ep)
{
    return QStringLiteral("bLength=%1 bDescriptorType=0x%2 bEndpointAddress=0x%3 bmAttributes=0x%4 "
                          "wMaxPacketSize=%5 bInterval=%6")
        .arg(ep.bLength)
        .arg(diag_hex(ep.bDescriptorType))
        .arg(diag_hex(ep.bEndpointAddress))
        .arg(diag_hex(ep.bmAttributes))
        .arg(ep.wMaxPacketSize)
        .arg(ep.bInterval);
}

} // namespace

namespace usb_detail {

// A claimed interface, released on destruction. With auto-detach on, the
// release also re-attaches the kernel driver that the claim detached.
class claimed_interface
{
public:
    claimed_interface(libusb_device_handle *h, uint8_t number) : h_(h), number_(number) {}
    ~claimed_interface() { libusb_release_interface(h_, number_); }
    claimed_interface(const claimed_interface &) = delete;
    claimed_interface &operator=(const claimed_interface &) = delete;

    uint8_t number() const { return number_; }
    uint8_t alt = 0;

private:
    libusb_device_handle *h_;
    uint8_t number_;
};

// An open device. Members go in reverse: claims are released, then the
// handle is closed, then the context reference dropped.
class device
{
public:
    device(std::shared_ptr<libusb_context> ctx, libusb_device_handle *h) : ctx_(std::move(ctx)), handle_(h) {}

    libusb_device_handle *handle() const { return handle_.get(); }

    // Claims the interface (once per device) and selects the alternate
    // setting the endpoint lives in. 0 or a libusb error code.
    int claim(uint8_t number, uint8_t alt)
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto &c : claims_) {
            if (c->number() != number)
                continue;
            if (c->alt == alt)
                return LIBUSB_SUCCESS;
            const int r = libusb_set_interface_alt_setting(handle(), number, alt);
            if (r == LIBUSB_SUCCESS)
                c->alt = alt;
            return r;
        }
        int r = libusb_claim_interface(handle(), number);
        if (r != LIBUSB_SUCCESS)
            return r;
        auto guard = std::make_unique<claimed_interface>(handle(), number);
        if (alt != 0) {
            r = libusb_set_interface_alt_setting(handle(), number, alt);
            if (r != LIBUSB_SUCCESS)
                return r; // the guard gives the interface back
            guard->alt = alt;
        }
        claims_.push_back(std::move(guard));
        return LIBUSB_SUCCESS;
    }

private:
    std::shared_ptr<libusb_context> ctx_;
    usb_handle handle_;
    std::mutex m_;
    std::vector<std::unique_ptr<claimed_interface>> claims_;
};

} // namespace usb_detail

usb_transfer_error::usb_transfer_error(int code) : std::runtime_error(libusb_strerror(code)), code_(code) {}

namespace {

// Opens the device and makes its first configuration the active one.
// The result, or the libusb error code.
struct opened
{
    usb_device_ptr dev;
    usb_config_ptr cfg;
    int error = 0;
};

opened open_and_configure(const std::shared_ptr<libusb_context> &ctx, libusb_device *found)
{
    opened out;
    libusb_device_handle *raw = nullptr;
    int r = libusb_open(found, &raw);
    if (r != LIBUSB_SUCCESS) {
        out.error = r;
        return out;
    }
    auto dev = std::make_shared<usb_detail::device>(ctx, raw);
    // Where the platform supports it (Linux), a claim detaches the kernel's
    // HID driver and the release binds it again.
    libusb_set_auto_detach_kernel_driver(raw, 1);

    libusb_config_descriptor *first_raw = nullptr;
    r = libusb_get_config_descriptor(found, 0, &first_raw);
    if (r != LIBUSB_SUCCESS) {
        out.error = r;
        return out;
    }
    const usb_config_ptr first(first_raw);
    // The active configuration's descriptor tells its value too (one read of
    // the device's state where a separate question would make two); an
    // unconfigured device has none.
    libusb_config_descriptor *cfg = nullptr;
    r = libusb_get_active_config_descriptor(found, &cfg);
    if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND) {
        out.error = r;
        return out;
    }
    usb_config_ptr active(r == LIBUSB_SUCCESS ? cfg : nullptr);
    // Setting the configuration that is already active resets the device,
    // and a kernel refuses it while its HID driver holds the interface.
    if (!active || active->bConfigurationValue != first->bConfigurationValue) {
        active.reset();
        r = libusb_set_configuration(raw, first->bConfigurationValue);
        if (r != LIBUSB_SUCCESS) {
            out.error = r;
            return out;
        }
        cfg = nullptr;
        r = libusb_get_active_config_descriptor(found, &cfg);
        if (r != LIBUSB_SUCCESS) {
            out.error = r;
            return out;
        }
        active.reset(cfg);
    }
    out.cfg = std::move(active);
    out.dev = std::move(dev);
    return out;
}

} // namespace

usb_device_ptr usbh::usbh_find_dev(uint16_t vid, uint16_t pid)
{
    return usbh_find_dev(vid, std::vector<uint16_t>{pid});
}

usb_device_ptr usbh::usbh_find_dev(uint16_t vid, const std::vector<uint16_t> &pids)
{
    // Give back the device held so far before searching: its handle and
    // claimed interface would make the kernel refuse the new open's claim.
    // usb_cfg holds no device, so it can stay for a failed configuration.
    usb_dev_.reset();
    usb_dev_pid_ = 0;
    search_errors_.clear();
    const auto failed = [this](int code) {
        search_errors_.push_back(code);
        error_line(code);
    };

    // One listing for all ids: libusb's Windows backend waits up to about a
    // second for each disabled device at every listing.
    const usb_device_listing list = list_usb_devices();
    if (list.count < 0) {
        // The line each id's search would have written.
        for (std::size_t i = 0; i < pids.size(); ++i)
            failed(static_cast<int>(list.count));
        return usb_dev_;
    }

    for (const uint16_t pid : pids) {
        libusb_device *found = nullptr;
        for (ssize_t i = 0; i < list.count && !found; ++i) {
            libusb_device_descriptor desc;
            if (libusb_get_device_descriptor(list.at(i), &desc) == LIBUSB_SUCCESS && desc.idVendor == vid
                && desc.idProduct == pid)
                found = list.at(i);
        }

        const QString ids = QStringLiteral("vid=%1,pid=%2.").arg(diag_hex(vid), diag_hex(pid));
        if (!found) {
            usb_cfg_.reset();
            diag_line({QStringLiteral("Device not find:") + ids});
            continue;
        }

        opened o = open_and_configure(list.context, found);
        if (!o.dev) {
            failed(o.error);
            continue;
        }
        usb_cfg_ = std::shared_ptr<const libusb_config_descriptor>(o.cfg.release(), usb_config_deleter());
        diag_line({QStringLiteral("find usb Device:") + ids});
        usb_dev_ = std::move(o.dev);
        usb_dev_pid_ = pid;
        return usb_dev_;
    }
    return usb_dev_;
}

usb_endpoint_ptr usbh::usbh_find_ep(uint8_t endp)
{
    if (!usb_dev_) {
        diag_line({QStringLiteral("endp:0x%1 not find!").arg(diag_hex(endp))});
        return {};
    }
    if (!usb_cfg_)
        return {};
    for (int i = 0; i < usb_cfg_->bNumInterfaces; ++i) {
        const libusb_interface &intf = usb_cfg_->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = intf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = alt.endpoint[e];
                if (ep.bEndpointAddress != endp)
                    continue;
                diag_line({QStringLiteral("intf_num:"), QStringLiteral("0x") + diag_hex(alt.bInterfaceNumber),
                           QStringLiteral("endp:"), QStringLiteral("0x") + diag_hex(endp), QStringLiteral("find:")});
                diag_line({QStringLiteral("epout:"), endpoint_text(ep)});
                return std::make_shared<usb_endpoint>(usb_dev_, ep.bEndpointAddress, ep.bmAttributes,
                                                      ep.wMaxPacketSize, alt.bInterfaceNumber,
                                                      alt.bAlternateSetting);
            }
        }
    }
    return {};
}

namespace {

// One transfer of the endpoint's own type; the interface is claimed first.
int transfer(const usb_endpoint &ep, unsigned char *data, int length, int *transferred, int timeout)
{
    *transferred = 0;
    const int r = ep.device()->claim(ep.interface_number(), ep.alt_setting());
    if (r != LIBUSB_SUCCESS)
        return r;
    libusb_device_handle *h = ep.device()->handle();
    const auto timeout_ms = static_cast<unsigned int>(timeout < 0 ? 0 : timeout);
    if ((ep.attributes() & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK)
        return libusb_bulk_transfer(h, ep.address(), data, length, transferred, timeout_ms);
    return libusb_interrupt_transfer(h, ep.address(), data, length, transferred, timeout_ms);
}

} // namespace

int usbh::hid_ep_write(const usb_endpoint_ptr &ep, const frame_bytes &buf_b, int timeout)
{
    if (!ep)
        return 0;
    unsigned char report[report_size] = {};
    std::copy_n(buf_b.begin(), std::min(buf_b.size(), sizeof report), report);
    for (int attempt = 0; attempt < write_attempts; ++attempt) {
        int transferred = 0;
        const int r = transfer(*ep, report, report_size, &transferred, timeout);
        if (r == LIBUSB_SUCCESS)
            return transferred;
        error_line(r);
        std::this_thread::sleep_for(write_retry_pause);
    }
    return 0;
}

frame_bytes usbh::hid_ep_read(const usb_endpoint_ptr &ep, read_room &room, int timeout)
{
    if (!ep)
        throw usb_transfer_error(LIBUSB_ERROR_NOT_FOUND);
    // libusb's Windows HID backend writes 65 bytes for a 64-byte read and
    // counts them: the room holds the extra byte, and only the report's 64
    // bytes are handed on. The length asked for stays one report: on Linux a
    // longer read of an endpoint with 64-byte packets would not end after a
    // whole report but wait for the next one.
    room.fill(0);
    int transferred = 0;
    const int r = transfer(*ep, room.data(), report_size, &transferred, timeout);
    if (r != LIBUSB_SUCCESS)
        throw usb_transfer_error(r);
    return frame_bytes(room.begin(), room.begin() + std::clamp(transferred, 0, int(report_size)));
}

frame_bytes usbh::hid_ep_read(const usb_endpoint_ptr &ep, int timeout)
{
    read_room room;
    return hid_ep_read(ep, room, timeout);
}

const char *usb_transfer_error::name() const noexcept
{
    return libusb_error_name(code_);
}

bool usb_transfer_error::timed_out() const noexcept
{
    return code_ == LIBUSB_ERROR_TIMEOUT;
}

bool usb_transfer_error::device_trouble() const noexcept
{
    // Linux reports an unplugged device as NO_DEVICE rather than IO.
    return code_ == LIBUSB_ERROR_IO || code_ == LIBUSB_ERROR_NO_DEVICE;
}
