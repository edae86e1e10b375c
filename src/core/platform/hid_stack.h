#pragma once

// The HID stack: Windows' own (SetupAPI and hid.dll), as the boot way uses it
// when libusb yields no usable OUT endpoint. The HID interfaces of a vendor
// are listed without sending anything (each is opened with no access rights,
// which neither reads nor writes and never waits for the device), and one
// output report is written to one of them. Where libusb is the only way
// (Linux, where the kernel's HID driver is detached for the claim instead),
// there is none.

#include <QString>

#include <cstdint>
#include <memory>

#include "hid_listing.h"
#include "usb_frame.h"

// A seam, so the choice among interfaces and the outcome are tested on every
// system.
class boot_hid_stack
{
public:
    virtual ~boot_hid_stack() = default;
    // The present HID interfaces whose vendor id is `vendor_id`. Never throws.
    virtual hid_listing list(uint16_t vendor_id) = 0;
    // Opens the interface at `path` for writing, shared with other programs,
    // and writes `report` (report ID first, the interface's whole output
    // report length) as one output report, waiting a bounded time for the
    // device to take it.
    virtual hid_write_result write(const QString &path, const frame_bytes &report) = 0;
};

// The system's HID stack where the boot way uses one (Windows); none where
// libusb is the only way.
std::unique_ptr<boot_hid_stack> system_boot_hid_stack();
