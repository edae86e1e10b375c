#pragma once

// The .ufw image layout, its checks and the drive folder's device
// description, shared by the stand-in library and the ufw_pack tool.
// README.md beside this file describes both formats.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ufw {

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final xor.
// Pass the previous result as `crc` to continue over more bytes.
uint16_t crc16_ccitt_false(const void *data, std::size_t len, uint16_t crc = 0xFFFF);
// CRC-32/ISO-HDLC (zlib's crc32): poly 0x04C11DB7 reflected, init and final
// xor 0xFFFFFFFF. Pass the previous result as `crc` to continue.
uint32_t crc32_iso_hdlc(const void *data, std::size_t len, uint32_t crc = 0);

inline constexpr std::array<unsigned char, 4> magic = {'O', 'U', 'F', 'W'};
inline constexpr uint16_t format_version = 1;
inline constexpr std::size_t identity_size = 32;
inline constexpr std::size_t header_size = 80;
// Field offsets; multi-byte numbers are little-endian.
inline constexpr std::size_t off_magic = 0;
inline constexpr std::size_t off_version = 4;
inline constexpr std::size_t off_reserved = 6;
inline constexpr std::size_t off_chip = 8;
inline constexpr std::size_t off_firmware = 40;
inline constexpr std::size_t off_payload_len = 72;
inline constexpr std::size_t off_payload_crc = 76;

// An identity is 1 to 32 printable ASCII characters without spaces
// (0x21..0x7E). Returns an empty text when `id` is one, else why not.
std::string identity_problem(std::string_view id);

enum class image_error { none, too_short, bad_magic, bad_version, bad_identity, truncated, trailing, checksum };

struct image_header {
    std::string chip;     // PID
    std::string firmware; // VID
    uint32_t payload_len = 0;
    uint32_t payload_crc = 0;
};

// Checks a whole image (header and payload) and fills `out` when it is good.
image_error parse_image(const unsigned char *data, std::size_t len, image_header &out);
// Builds an image; both identities must pass identity_problem().
std::vector<unsigned char> build_image(std::string_view chip, std::string_view firmware,
                                       const unsigned char *payload, std::size_t payload_len);

// Files in a drive folder drives/<letter>/.
inline constexpr const char *device_file = "device.ini";
inline constexpr const char *firmware_file = "firmware.bin";
// An upgrade writes each file under this suffix first; such a file is never
// used, and left behind it is removed.
inline constexpr const char *temp_suffix = ".part";
// Written, flushed and waiting for the upgrade's commit: device.ini.new is
// the commit itself (README.md, "Upgrade").
inline constexpr const char *staged_suffix = ".new";
inline constexpr std::size_t max_device_file_size = 64 * 1024;
inline constexpr unsigned max_write_delay_ms = 1000;
inline constexpr unsigned max_restart_ms = 60000;

struct device_desc {
    std::string chip;
    std::string firmware;
    std::optional<unsigned> write_delay_ms;
    // After an upgrade with reset: how long the device restarts, its drive
    // answering no query meanwhile; whether it goes on reporting its old
    // firmware id (a device the new firmware did not take).
    std::optional<unsigned> restart_ms;
    std::optional<unsigned> keeps_firmware_id; // 0 or 1
};

// Parses the text of device.ini. Returns an empty text on success, else
// what is wrong (with its line number).
std::string parse_device_desc(std::string_view text, device_desc &out);
std::string format_device_desc(const device_desc &desc);

} // namespace ufw
