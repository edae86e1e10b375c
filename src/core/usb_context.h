#pragma once

// The process's one libusb context and the owners of what libusb hands out
// (device lists, handles, configuration descriptors), for the device (usbh)
// and for check's survey of the attached devices.

#include <libusb.h>

#include <QString>

#include <memory>

// The context, made on first use and kept for the process; every open
// device holds it as well, so it outlives the last handle whatever the
// destruction order of the objects holding them. Null, with the libusb error
// in `*error`, when libusb cannot be initialised.
std::shared_ptr<libusb_context> usb_shared_context(int *error);

struct usb_device_list_deleter
{
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};

struct usb_handle_deleter
{
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using usb_handle = std::unique_ptr<libusb_device_handle, usb_handle_deleter>;

struct usb_config_deleter
{
    void operator()(const libusb_config_descriptor *c) const
    {
        libusb_free_config_descriptor(const_cast<libusb_config_descriptor *>(c));
    }
};
using usb_config_ptr = std::unique_ptr<const libusb_config_descriptor, usb_config_deleter>;

// One listing of the attached devices: `count` of them in `devices`, or,
// when negative, the libusb error that kept the listing from being made.
struct usb_device_listing
{
    std::shared_ptr<libusb_context> context;
    std::unique_ptr<libusb_device *, usb_device_list_deleter> devices;
    ssize_t count = 0;

    libusb_device *at(ssize_t i) const { return devices.get()[i]; }
};
usb_device_listing list_usb_devices();

// The error's text: libusb_strerror of its code.
QString usb_error_text(int code);
