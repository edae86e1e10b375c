#include "ufw_format.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ufw {

namespace {

// Entry i is what the register becomes after byte i is shifted out of its top, one bit at a time.
// For i = 1, seven shifts turn 0x0100 into 0x8000, and the eighth pushes that bit out and leaves
// 0x1021. The cast drops the bit that leaves the 16-bit range.
constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        table[i] = c;
    }
    return table;
}

// The mirrored form: bits leave at the low end, so the byte starts there and the polynomial is
// bit-reversed. Entry 0x80 reaches 1 after seven shifts, and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto crc16_table = make_crc16_table();
constexpr auto crc32_table = make_crc32_table();

uint16_t get_u16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const unsigned char *p)
{
    // Each byte is widened before its shift; a plain int shifted by 24 could run into the sign
    // bit. Building the number from bytes also makes host byte order and alignment irrelevant.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An identity field holds the text, then NUL bytes up to its 32 bytes; a
// 32-character identity fills it without a NUL.
bool read_identity(const unsigned char *field, std::string &out)
{
    const unsigned char *end = field + identity_size;
    const unsigned char *nul = std::find(field, end, 0);
    // With no NUL in the field, nul equals end, this range is empty and all 32 bytes become the
    // text. Text after a NUL, such as "AB", NUL, "C", is refused.
    if (std::any_of(nul, end, [](unsigned char c) { return c != 0; }))
        return false;
    out.assign(reinterpret_cast<const char *>(field), static_cast<std::size_t>(nul - field));
    return identity_problem(out).empty();
}

// Stripping '\r' as well lets files with CRLF line ends parse. The result still points into the
// caller's text.
std::string_view trim(std::string_view s)
{
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

uint16_t crc16_ccitt_false(const void *data, std::size_t len, uint16_t crc)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

uint32_t crc32_iso_hdlc(const void *data, std::size_t len, uint32_t crc)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Undoes the closing inversion of an earlier result, which is what makes chained calls equal
    // one pass; the default 0 becomes the starting value 0xFFFFFFFF.
    crc = ~crc;
    for (std::size_t i = 0; i < len; ++i)
        crc = (crc >> 8) ^ crc32_table[(crc ^ p[i]) & 0xFF];
    return ~crc;
}

std::string identity_problem(std::string_view id)
{
    if (id.empty())
        return "is empty";
    if (id.size() > identity_size)
        return "is " + std::to_string(id.size()) + " bytes long, at most " + std::to_string(identity_size) +
               " fit";
    for (char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E)
            return "holds a byte that is not printable ASCII without spaces";
    }
    return {};
}

image_error parse_image(const unsigned char *data, std::size_t len, image_header &out)
{
    if (data == nullptr || len < header_size)
        return image_error::too_short;
    if (!std::equal(magic.begin(), magic.end(), data + off_magic))
        return image_error::bad_magic;
    if (get_u16(data + off_version) != format_version)
        return image_error::bad_version;
    image_header h;
    if (!read_identity(data + off_chip, h.chip) || !read_identity(data + off_firmware, h.firmware))
        return image_error::bad_identity;
    h.payload_len = get_u32(data + off_payload_len);
    h.payload_crc = get_u32(data + off_payload_crc);
    // Cannot wrap, since len is at least header_size by now. Comparing this difference avoids
    // adding to a length taken from the image, a sum that could overflow where size_t has 32 bits.
    // With len 180 there are 100 payload bytes, so an announced 101 is truncated and 99 is
    // trailing.
    const std::size_t present = len - header_size;
    if (present < h.payload_len)
        return image_error::truncated;
    if (present > h.payload_len)
        return image_error::trailing;
    if (crc32_iso_hdlc(data + header_size, present) != h.payload_crc)
        return image_error::checksum;
    out = std::move(h);
    return image_error::none;
}

std::vector<unsigned char> build_image(std::string_view chip, std::string_view firmware,
                                       const unsigned char *payload, std::size_t payload_len)
{
    // The zero fill supplies the NUL padding behind both identities, which read_identity insists
    // on.
    std::vector<unsigned char> image(header_size + payload_len, 0);
    unsigned char *h = image.data();
    std::copy(magic.begin(), magic.end(), h + off_magic);
    put_u16(h + off_version, format_version);
    put_u16(h + off_reserved, 0);
    std::memcpy(h + off_chip, chip.data(), std::min(chip.size(), identity_size));
    std::memcpy(h + off_firmware, firmware.data(), std::min(firmware.size(), identity_size));
    put_u32(h + off_payload_len, static_cast<uint32_t>(payload_len));
    put_u32(h + off_payload_crc, crc32_iso_hdlc(payload, payload_len));
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (payload_len != 0)
        std::memcpy(h + header_size, payload, payload_len);
    return image;
}

namespace {

// The keys of device.ini that take a number, up to a limit.
struct number_key {
    const char *name;
    std::optional<unsigned> device_desc::*field;
    unsigned max;
};

constexpr number_key number_keys[] = {
    {"write_delay_ms", &device_desc::write_delay_ms, max_write_delay_ms},
    {"restart_ms", &device_desc::restart_ms, max_restart_ms},
    {"keeps_firmware_id", &device_desc::keeps_firmware_id, 1},
};

const number_key *number_key_named(std::string_view key)
{
    for (const number_key &k : number_keys)
        if (key == k.name)
            return &k;
    return nullptr;
}

} // namespace

std::string parse_device_desc(std::string_view text, device_desc &out)
{
    device_desc d;
    bool have_chip = false;
    bool have_firmware = false;
    unsigned line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return where + "no '='";
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "chip" || key == "firmware") {
            bool &seen = key == "chip" ? have_chip : have_firmware;
            if (seen)
                return where + std::string(key) + " given twice";
            const std::string problem = identity_problem(value);
            if (!problem.empty())
                return where + std::string(key) + " " + problem;
            (key == "chip" ? d.chip : d.firmware) = std::string(value);
            seen = true;
        } else if (const number_key *k = number_key_named(key)) {
            std::optional<unsigned> &number = d.*(k->field);
            if (number)
                return where + std::string(key) + " given twice";
            unsigned n = 0;
            const auto res = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size() || n > k->max)
                return where + std::string(key) + " is not a number from 0 to " + std::to_string(k->max);
            number = n;
        } else {
            return where + "unknown key '" + std::string(key) + "'";
        }
    }
    if (!have_chip)
        return "chip missing";
    if (!have_firmware)
        return "firmware missing";
    out = std::move(d);
    return {};
}

std::string format_device_desc(const device_desc &desc)
{
    std::string text = "chip=" + desc.chip + "\nfirmware=" + desc.firmware + "\n";
    for (const number_key &k : number_keys)
        if (const std::optional<unsigned> &number = desc.*(k.field))
            text += std::string(k.name) + "=" + std::to_string(*number) + "\n";
    return text;
}

} // namespace ufw
