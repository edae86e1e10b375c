#pragma once

// What the headers of a Windows executable or DLL (a PE file) say about it:
// the machine it is built for and the DLLs its import table names. Read
// from the file's bytes alone, the same on every system; nothing is loaded.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The COFF header's Machine field.
namespace pe_machine {
constexpr std::uint16_t x86 = 0x014c;
constexpr std::uint16_t x86_64 = 0x8664;
constexpr std::uint16_t arm = 0x01c0;
constexpr std::uint16_t arm_thumb2 = 0x01c4;
constexpr std::uint16_t arm64 = 0xaa64;
constexpr std::uint16_t ia64 = 0x0200;
} // namespace pe_machine

struct pe_info
{
    // Empty when the headers could be read; else why not ("not a PE file:
    // ...", "the import table ...").
    std::string error;
    // Only once the COFF header was read.
    bool has_machine = false;
    std::uint16_t machine = 0;
    // PE32+ (a 64-bit image) rather than PE32.
    bool pe32_plus = false;
    // The names of the DLLs the import table names, in its order. Delay-
    // loaded DLLs are not among them.
    std::vector<std::string> imports;

    bool ok() const { return error.empty(); }
};

// Reads the headers and the import table from a file's bytes. A file that
// breaks off or points outside itself gives an error, never a read beyond
// `size`; the machine is kept when the COFF header was whole.
pe_info pe_read(const unsigned char *data, std::size_t size);

// The same for the file at `path` (up to its first pe_read_limit bytes),
// opened as an image is: a FIFO or a device there is refused, not waited for.
pe_info pe_read_file(const QString &path);
constexpr std::size_t pe_read_limit = std::size_t(256) << 20;

// The machine in words, English and Chinese: "x86-64", "32-bit x86" /
// "32 位 x86", ..., or its number ("machine type 0x1234").
QString pe_machine_name(std::uint16_t machine);
QString pe_machine_name_zh(std::uint16_t machine);
