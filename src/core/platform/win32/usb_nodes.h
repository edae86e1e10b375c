#pragma once

// The USB device nodes of one vendor as SetupAPI lists them, with the driver
// service bound to each (Windows).

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// A USB device node of one vendor as SetupAPI lists it, with the driver
// service bound to it: the composite parent ("usbccgp"), an interface's
// ("HidUsb", "WinUSB", "USBSTOR") or none.
struct usb_node_info
{
    QString instance_id; // e.g. USB\VID_413D&PID_2101&MI_00\7&...
    int product_id = -1;
    int interface_number = -1; // MI_xx; -1 for the device itself
    QString service;           // empty: no driver service
    QStringList errors;
};

struct usb_node_listing
{
    bool complete = false;
    QString error;
    QVector<usb_node_info> nodes;
};

// The present device nodes of the enumerator "USB" whose id names the vendor
// (VID_xxxx). Nothing is opened. Never throws.
usb_node_listing list_usb_nodes(uint16_t vendor_id);
