#pragma once

// The HID interfaces of one vendor as Windows' own HID stack sees them
// (SetupAPI and hid.dll; platform/hid_stack.h lists them), and the reading
// of the ids and capabilities they carry, which is the same on every system.

#include <QString>
#include <QStringList>
#include <QVector>

// Whether a device numbers its reports (a report ID before each report).
enum class hid_report_ids
{
    unknown,  // neither the capabilities nor the lengths tell
    none,     // report ID 0 everywhere: byte 0 of a Windows report buffer is a 0 the driver drops
    numbered, // at least one report has an ID other than 0
};

struct hid_interface_info
{
    QString path;        // the device interface path, e.g. \\?\hid#vid_413d&pid_2101&mi_00#...
    QString instance_id; // the device node, e.g. HID\VID_413D&PID_2101&MI_00\7&...
    QStringList hardware_ids;

    // HidD_GetAttributes; -1 where it failed.
    int vendor_id = -1;
    int product_id = -1;
    int version = -1;
    // The USB interface number (MI_xx of the path or a hardware id); -1 when
    // neither names one (a device with a single interface).
    int interface_number = -1;
    QString product; // HidD_GetProductString; empty when the device has none

    // HidP_GetCaps of the top-level collection; -1 where it failed. The
    // report lengths count the report ID byte, 0 or not: 65 for a 64-byte
    // report.
    int usage_page = -1;
    int usage = -1;
    int input_report_length = -1;
    int output_report_length = -1;
    int feature_report_length = -1;
    hid_report_ids report_ids = hid_report_ids::unknown;
    // True when report_ids was inferred from the output report length (65,
    // a 64-byte report with no report ID) because the value and button
    // capabilities could not be read; false when they tell.
    bool report_ids_inferred = false;

    // SPDRP_SERVICE of the device node and of its parent: "HidUsb",
    // "WinUSB", "usbccgp", "winehid"...; empty when the node has no service
    // (or, for the parent, when it could not be found: see errors).
    QString service;
    QString parent_instance_id;
    QString parent_service;

    // The steps that failed for this interface, each "<call>: <the system's
    // error>", e.g. "CM_Get_Parent: CONFIGRET 0x0000000D".
    QStringList errors;
};

struct hid_listing
{
    // False where SetupAPI could not make the listing; `error` says why.
    bool complete = false;
    QString error;
    QVector<hid_interface_info> interfaces; // in SetupAPI's order
};

// One output report written to a HID interface.
struct hid_write_result
{
    bool written = false; // the whole report went out
    int count = 0;        // the bytes the system says it wrote
    QString error;        // why not, in the system's words and ours
};

// The hex number of the field `key` ("MI", "VID", "PID") in a device path,
// instance or hardware id, without regard to case: "MI_01" in
// "\\?\hid#vid_413d&pid_2101&mi_01#8&..." gives 1. The field begins the id
// or follows '\', '#' or '&', and is `key`, '_' and exactly `digits` hex
// digits, then the end or one of '&', '#', '\'. -1 where the id has no such
// field.
int device_id_field(const QString &id, const QString &key, int digits);

// The interface number of a path or hardware ids (MI_xx, the first that has
// one); -1 when none has.
int interface_number_of(const QString &path, const QStringList &hardware_ids);

// Report IDs from the IDs of the value and button capabilities: numbered if
// any is not 0, none if all are 0, unknown when there are none.
hid_report_ids report_ids_from_caps(const QVector<int> &report_ids);
// The fallback when the capabilities cannot be read: an output report
// length of 65 is a 64-byte report with no report ID; anything else is
// unknown.
hid_report_ids report_ids_from_output_length(int output_report_length);
