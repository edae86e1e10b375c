#include "usb_context.h"

#include <mutex>

namespace {

// Both objects are constant-initialised, so they exist before any other
// static object and go last at exit.
std::mutex context_mutex;
std::shared_ptr<libusb_context> context_holder;

} // namespace

std::shared_ptr<libusb_context> usb_shared_context(int *error)
{
    std::lock_guard<std::mutex> lock(context_mutex);
    if (!context_holder) {
        libusb_context *ctx = nullptr;
        const int r = libusb_init(&ctx);
        if (r != LIBUSB_SUCCESS) {
            *error = r;
            return {};
        }
        context_holder.reset(ctx, [](libusb_context *c) { libusb_exit(c); });
    }
    return context_holder;
}

usb_device_listing list_usb_devices()
{
    usb_device_listing out;
    int error = 0;
    out.context = usb_shared_context(&error);
    libusb_device **raw = nullptr;
    out.count = out.context ? libusb_get_device_list(out.context.get(), &raw) : error;
    out.devices.reset(raw);
    return out;
}

QString usb_error_text(int code)
{
    return QString::fromUtf8(libusb_strerror(code));
}
