#include "pe_file.h"

#include <QFile>

#include "image_file.h"

namespace {

// Little-endian fields at `offset`, where the caller has checked that they
// lie within the bytes.
std::uint16_t u16(const unsigned char *p, std::size_t offset)
{
    // The lower byte comes first: 0x64 followed by 0x86 gives 0x8664.
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
}

std::uint32_t u32(const unsigned char *p, std::size_t offset)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[offset]) | (static_cast<std::uint32_t>(p[offset + 1]) << 8)
           | (static_cast<std::uint32_t>(p[offset + 2]) << 16) | (static_cast<std::uint32_t>(p[offset + 3]) << 24);
}

// Whether [offset, offset + length) lies within `size` bytes.
bool within(std::size_t size, std::uint64_t offset, std::uint64_t length)
{
    // Subtracting after the first comparison cannot wrap, as adding offset and length could. With
    // size 100, offset 90 and length 20, the test is 20 <= 10, so the range is refused.
    return offset <= size && length <= size - offset;
}

// In the list that file_offset searches, raw_size is already cut down to the part that counts and
// checked against the file's size, so an offset found through it lies within the file.
struct section
{
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_size;
    std::uint32_t raw_offset;
};

// The file offset of an address relative to the image, through the section
// that holds it in the file; false for one that no section's bytes hold.
bool file_offset(const std::vector<section> &sections, std::uint32_t rva, std::size_t &offset)
{
    // The first matching section in table order wins. For a section at address 0x2000 with its
    // bytes at 0x800, rva 0x2010 is 0x10 into it and maps to 0x810. Addresses below the section
    // are skipped first because the unsigned subtraction would wrap.
    for (const section &s : sections) {
        if (rva < s.virtual_address)
            continue;
        const std::uint64_t into = rva - s.virtual_address;
        if (into < s.raw_size) {
            offset = static_cast<std::size_t>(s.raw_offset + into);
            return true;
        }
    }
    return false;
}

constexpr std::size_t max_imports = 4096;
constexpr std::size_t max_name = 512;

} // namespace

pe_info pe_read(const unsigned char *data, std::size_t size)
{
    pe_info info;
    // Returns a copy of `info` as it stands, so fields set before the failure reach the caller
    // along with the error.
    const auto fail = [&info](const char *why) {
        info.error = why;
        return info;
    };
    // The size test must come first, as it guards the reads after it; 0x40 bytes also cover the
    // four-byte field at 0x3c.
    if (!within(size, 0, 0x40) || data[0] != 'M' || data[1] != 'Z')
        return fail("not a PE file: no MZ header");
    const std::uint32_t pe = u32(data, 0x3c);
    // 24 bytes are the 4 of the signature and the 20 of the COFF header, which covers the fixed
    // COFF reads below.
    if (!within(size, pe, 24) || data[pe] != 'P' || data[pe + 1] != 'E' || data[pe + 2] != 0 || data[pe + 3] != 0)
        return fail("not a PE file: no PE signature where the MZ header points");
    const std::size_t coff = pe + 4;
    info.machine = u16(data, coff);
    info.has_machine = true;
    const std::uint16_t section_count = u16(data, coff + 2);
    const std::uint16_t optional_size = u16(data, coff + 16);
    const std::size_t optional = coff + 20;
    if (!within(size, optional, optional_size) || optional_size < 2)
        return fail("the optional header breaks off");
    const std::uint16_t magic = u16(data, optional);
    std::size_t directories = 0;
    if (magic == 0x10b) {
        // Where the data directories start within the optional header; PE32+ has wider fields, so
        // they start later. Their count is the four bytes just before, at 92 or 108.
        directories = 96;
    } else if (magic == 0x20b) {
        directories = 112;
        info.pe32_plus = true;
    } else {
        return fail("the optional header is neither PE32 nor PE32+");
    }
    if (optional_size < directories)
        return fail("the optional header breaks off");
    const std::uint32_t directory_count = u32(data, optional + directories - 4);

    // The section table follows the optional header's declared size, which may differ from the
    // size the directories would suggest.
    const std::size_t table = optional + optional_size;
    if (!within(size, table, std::uint64_t(section_count) * 40))
        return fail("the section table breaks off");
    std::vector<section> sections;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t s = table + i * 40;
        // The order is that of the struct, not of the file, where the virtual size at 8 precedes
        // the address at 12.
        const section sec{u32(data, s + 12), u32(data, s + 8), u32(data, s + 16), u32(data, s + 20)};
        // The bytes in the file beyond the section's size in memory are
        // padding, not part of it.
        const std::uint32_t raw = sec.virtual_size != 0 && sec.virtual_size < sec.raw_size ? sec.virtual_size
                                                                                          : sec.raw_size;
        if (!within(size, sec.raw_offset, raw))
            return fail("a section lies beyond the end of the file");
        sections.push_back({sec.virtual_address, sec.virtual_size, raw, sec.raw_offset});
    }

    // Data directory 1: the import table.
    if (directory_count < 2 || optional_size < directories + 16)
        return info;
    // Directory entries take 8 bytes, so the second one starts 8 bytes in. An address of 0 means
    // no import table, which is a success with an empty list.
    const std::uint32_t imports_rva = u32(data, optional + directories + 8);
    if (imports_rva == 0)
        return info;
    std::size_t at = 0;
    if (!file_offset(sections, imports_rva, at))
        return fail("the import table lies outside the file's sections");
    // Descriptors are 20 bytes each and an all-zero one ends the table. It must be among the first
    // max_imports, so at most 4095 names can be listed.
    for (std::size_t n = 0;; ++n, at += 20) {
        if (n == max_imports)
            return fail("the import table does not end");
        if (!within(size, at, 20))
            return fail("the import table breaks off");
        bool zero = true;
        for (std::size_t k = 0; k < 20; ++k)
            zero = zero && data[at + k] == 0;
        if (zero)
            break;
        // The name's address is mapped on its own, since it may lie in another section than the
        // descriptor.
        std::size_t name = 0;
        if (!file_offset(sections, u32(data, at + 12), name))
            return fail("an imported DLL's name lies outside the file's sections");
        std::string text;
        for (;; ++name) {
            if (name >= size)
                return fail("an imported DLL's name breaks off");
            if (data[name] == 0)
                break;
            // Tested after the NUL, so a name of exactly 512 characters still passes.
            if (text.size() == max_name)
                return fail("an imported DLL's name does not end");
            text += static_cast<char>(data[name]);
        }
        info.imports.push_back(text);
    }
    return info;
}

pe_info pe_read_file(const QString &path)
{
    // Opened as an image is: a FIFO or a device at the path is refused, not
    // waited for.
    QFile file;
    if (const QString refusal = open_regular_file(path, file); !refusal.isEmpty()) {
        pe_info info;
        info.error = refusal.toStdString();
        return info;
    }
    const QByteArray bytes = file.read(static_cast<qint64>(pe_read_limit));
    return pe_read(reinterpret_cast<const unsigned char *>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

QString pe_machine_name(std::uint16_t machine)
{
    switch (machine) {
    case pe_machine::x86_64:
        return QStringLiteral("x86-64");
    case pe_machine::x86:
        return QStringLiteral("32-bit x86");
    case pe_machine::arm64:
        return QStringLiteral("ARM64");
    case pe_machine::arm:
    case pe_machine::arm_thumb2:
        return QStringLiteral("32-bit ARM");
    case pe_machine::ia64:
        return QStringLiteral("Itanium (IA-64)");
    default:
        // Padded to four hex digits: 0x1f0 is shown as 0x01f0.
        return QStringLiteral("machine type 0x%1").arg(machine, 4, 16, QLatin1Char('0'));
    }
}

QString pe_machine_name_zh(std::uint16_t machine)
{
    switch (machine) {
    case pe_machine::x86:
        return QStringLiteral("32 位 x86");
    case pe_machine::arm:
    case pe_machine::arm_thumb2:
        return QStringLiteral("32 位 ARM");
    case pe_machine::ia64:
        return QStringLiteral("安腾（IA-64）");
    case pe_machine::x86_64:
    case pe_machine::arm64:
        return pe_machine_name(machine);
    default:
        return QStringLiteral("机器类型 0x%1").arg(machine, 4, 16, QLatin1Char('0'));
    }
}
