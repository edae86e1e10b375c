#pragma once

// The boot commands, decided in one place for the window and the command
// line: which command goes out, which ways are tried and in which order, and
// what came of it. Each front end only shows the outcome its own way.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/hid_stack.h"
#include "usb_thread.h"

enum class boot_target
{
    device, // "进入boot"
    mcu,    // "mcu进入boot"
};

struct boot_command
{
    uint8_t cmd = 5;
    uint8_t sub_cmd = 3;
};

// 5 and 3 for the device, 5 and 0x83 for its MCU.
boot_command boot_command_for(boot_target target);

// The texts the window shows after a press, and the command line's result
// line: "进入boot成功", "mcu 进入boot失败" and the like.
QString boot_result_text(boot_target target, bool sent);

// A device's ids for messages: "413d:2101".
QString usb_id_text(int vid, int pid);

// The boot buttons' product ids in their order, for messages: "2101, 2107,
// 2103, 2104" then `last_separator` and "2106".
QString boot_pids_text(const QString &last_separator);

// A product id's place in m_pid_list, the order a press tries them in;
// m_pid_list.size() for an id the buttons do not look for.
int boot_pid_rank(int pid);
// Whether `pid` is one of the product ids the boot buttons look for.
bool is_boot_pid(int pid);

// The way a report goes to the device.
enum class boot_way
{
    none,
    libusb,    // the vendor's OUT endpoint 0x03, through libusb
    hid_stack, // an output report through Windows' HID stack
};
// Its name in JSON and tables: "none", "libusb", "hid_stack".
QString boot_way_name(boot_way way);

// A listed HID interface's product id: its attributes', or where it could
// not be opened its path's; -1 when neither tells.
int hid_product_id(const hid_interface_info &h);

// The boot report written to a HID interface: report ID 0, then the 64-byte
// report holding the frame.
frame_bytes hid_boot_report(boot_target target);

// The interface of `listing` that takes the boot report, or none: a HID
// interface of vendor 0x413D whose product id is in m_pid_list (tried in that
// order, then in the listing's order) with a 65-byte output report (report ID
// 0 and a 64-byte report); among one device's interfaces the one numbered
// `out_interface` (the interface of the OUT endpoint, when libusb told it),
// or else the one on a vendor usage page (0xFF00 and above).
std::optional<int> pick_boot_interface(const hid_listing &listing, std::optional<int> out_interface);

struct boot_outcome
{
    enum class kind
    {
        no_device, // neither way found the device with a usable OUT endpoint
        not_sent,  // found, but the report did not go out
        sent,
    };
    kind what = kind::no_device;
    // The way that sent the report, or that found the device and failed.
    boot_way way = boot_way::none;
    uint16_t pid = 0;         // the device's product id; 0 when none was found
    int interface_number = -1; // the interface of the OUT endpoint (libusb), or the HID interface's; -1 unknown
    QString hid_path;         // the HID interface written to (hid_stack)
    QString reason;           // not_sent through the HID stack: why
};

// Whether a press would find a device to send to now: the channel's search
// finds its OUT endpoint (the device stays open and claimed in the channel,
// as after a press), or else `hid` lists an interface that takes the report.
// Sends nothing; writes the search's lines.
bool boot_device_found(usb_thread &channel, boot_hid_stack *hid);

// One press of a boot button: the channel's search and send, exactly as
// libusb sees the device; then, when libusb yields no usable OUT endpoint
// (no device, one that cannot be opened or claimed, or every write failing)
// and `hid` is given, the same report through Windows' HID stack. Each way
// writes its own lines; when neither finds a device, only libusb's.
boot_outcome run_boot(usb_thread &channel, boot_target target, boot_hid_stack *hid);
// The same with the system's HID stack, where there is one.
boot_outcome run_boot(usb_thread &channel, boot_target target);
