#pragma once

// The survey of check: what libusb tells of the attached devices of one
// vendor, read from the descriptors libusb holds and from an open that is
// closed again at once; no request or report goes to a device.

#include <QString>

#include <cstdint>
#include <vector>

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

// The attached devices of vendor `vid`. Never throws.
usb_survey usb_survey_vendor(uint16_t vid);

// libusb's name for an error code ("LIBUSB_ERROR_ACCESS").
QString usb_error_name(int code);
