/*
 * Answers each usb_thread search or send negatively, without touching a device.
 */
#include "usbh.h"

usb_thread::usb_thread(uint16_t, uint16_t, uint8_t, uint8_t) {}
bool usb_thread::find_usb_dev() { return false; }
send_result usb_thread::hw_send_cmd(uint8_t, uint8_t, const frame_bytes &, int) { return {}; }
