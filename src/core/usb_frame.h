#pragma once

// The command frame and the 64-byte report that carries it: pure functions,
// no device.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

using frame_bytes = std::vector<uint8_t>;

// One report, either way.
inline constexpr int usb_report_size = 64;

// Command frame: A5, length of the whole frame (5 + payload), command,
// sub-command, payload, 00. A frame goes out in one 64-byte report: a payload
// above max_frame_payload bytes is refused with an empty frame (no length byte
// could be right for it).
inline constexpr std::size_t max_frame_payload = usb_report_size - 5;
frame_bytes build_frame(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b = {});
// A received report cut to the frame it carries: the first (byte 1) bytes,
// or all of it when byte 1 is larger.
frame_bytes cut_frame(const frame_bytes &report);
// A whole 64-byte report went out: libusb counts 64 bytes, or 65 where the
// backend (Windows HID) counts the report-id byte it prepends.
bool report_sent(int transferred);
// Bytes for diagnostic lines: "a5 05 05 03 00".
QString frame_text(const frame_bytes &frame);
