#pragma once

// Placeholder interface: usbh (device and endpoint access) and usb_thread
// (command channel). Replaced by the full implementation.

#include <cstdint>
#include <optional>
#include <vector>

using frame_bytes = std::vector<uint8_t>;

struct send_result
{
    bool sent = false;
    std::optional<frame_bytes> reply;
};

class usb_thread
{
public:
    usb_thread(uint16_t vid, uint16_t pid, uint8_t in_endp, uint8_t out_endp);
    bool find_usb_dev();
    send_result hw_send_cmd(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b = {}, int timeout = 1000);
};
