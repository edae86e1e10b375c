#pragma once

// An emulated Linux hidraw device under umockdev, for programs that reach
// HID devices through the kernel's hidraw interface (Wine's winebus.sys
// among them) rather than through usbfs.
//
// The testbed holds the sysfs chain a real USB HID interface has:
//   usb_device 1-N → usb_interface 1-N:1.<interface> → hid 0003:VVVV:PPPP.000K
//   (uevent HID_ID=0003:0000VVVV:0000PPPP) → hidraw/hidrawK, node /dev/hidrawK.
// The usb_device has no device node: the device is reachable through hidraw
// only. The node is answered by a handler of ours on umockdev's thread:
//   - HIDIOCGRDESCSIZE, HIDIOCGRDESC: the shape's report descriptor;
//   - HIDIOCGRAWINFO: bus USB, vendor and product id;
//   - HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ: the shape's texts;
//   - write(): one output report, recorded, answered with its length; a
//     shape that refuses writes answers EIO and records nothing but the
//     event;
//   - HIDIOCSFEATURE, HIDIOCSOUTPUT: recorded as reports received too
//     (answered EPIPE and success: the device has no feature report);
//   - read(): no input report is ever ready: EAGAIN after read_wait, so a
//     reader that polls does not spin, and umockdev's per-descriptor lock
//     (one round trip at a time) never holds a writer for long;
//   - anything else: ENOTTY, noted in events().
//
// The processes that open the node must run with umockdev's preload library
// and this testbed's UMOCKDEV_DIR (children of a process that made an
// emulator inherit UMOCKDEV_DIR; LD_PRELOAD is theirs to set). The emulator
// itself needs no preload: it serves the node from its own process.
//
// Thread safety: every public call may be made from any thread.
// Depends on umockdev and GLib only (no Qt).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hid_emu {

using bytes = std::vector<uint8_t>;

// A vendor-defined report descriptor (usage page 0xFF00, usage 1): one
// input and one output report of `report_bytes` bytes, no report IDs.
bytes vendor_report_descriptor(unsigned report_bytes = 64);

struct hidraw_shape
{
    uint16_t vid = 0x413D;
    uint16_t pid = 0x2101;
    uint16_t version = 0x0100;      // bcdDevice
    int interface_number = 0;       // bInterfaceNumber of the USB interface
    std::string name = "ORV emulated HID device"; // HIDIOCGRAWNAME, HID_NAME
    std::string manufacturer = "ORV";
    std::string product = "ORV emulated HID device";
    // HIDIOCGRAWPHYS and HID_PHYS; empty: the kernel's form for the port
    // and interface, "usb-0000:00:14.0-<port>/input<interface>" (winebus
    // takes the interface number from its "/input" part).
    std::string phys;
    std::string uniq;                               // HIDIOCGRAWUNIQ
    bytes report_descriptor = vendor_report_descriptor();
    // Every write() is answered EIO (a device that takes no report).
    bool refuse_writes = false;
};

// One request that reached a device, in arrival order: "GRDESCSIZE",
// "GRDESC", "GRAWINFO", "GRAWNAME", "GRAWPHYS", "GRAWUNIQ", "WRITE <n>",
// "WRITE REFUSED <n>",
// "SFEATURE <n>", "SOUTPUT <n>", "UNKNOWN 0x...". Reads are not listed
// (a reader polls all the time); read_count() counts them.
using event_list = std::vector<std::string>;

class hidraw_emulator
{
public:
    // How long a read waits before it is answered EAGAIN.
    static constexpr std::chrono::milliseconds read_wait{20};

    // Makes a testbed of its own (umockdev's folder in TMPDIR) and sets
    // UMOCKDEV_DIR to it for this process and its children. Throws
    // std::runtime_error if umockdev refuses.
    hidraw_emulator();
    ~hidraw_emulator();
    hidraw_emulator(const hidraw_emulator &) = delete;
    hidraw_emulator &operator=(const hidraw_emulator &) = delete;

    // Adds a device (hidraw0, hidraw1, ... in order) and returns its index.
    // Throws std::runtime_error if umockdev refuses.
    int add_device(const hidraw_shape &shape = {});

    // Every report the device received (writes and set-report requests), in
    // order, each with all the bytes it came with.
    std::vector<bytes> received(int dev) const;
    event_list events(int dev) const;
    std::size_t read_count(int dev) const;
    // Waits until the device has answered `event` (e.g. "GRDESC"); false on
    // time-out.
    bool wait_for(int dev, const std::string &event, std::chrono::milliseconds timeout) const;

    std::string devnode(int dev) const; // e.g. "/dev/hidraw0"
    std::string testbed_dir() const;

    struct state;

private:
    std::unique_ptr<state> s_;
};

} // namespace hid_emu
