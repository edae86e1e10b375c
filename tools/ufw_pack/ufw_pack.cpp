// ufw_pack: makes .ufw images, device folders and sample payloads for the
// stand-in firmware library (firmware_sim/README.md).

#include "ufw_format.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char usage_text[] =
    "usage:\n"
    "  ufw_pack --chip ID --firmware ID --payload FILE --out IMAGE.ufw\n"
    "      pack FILE into an image with chip id (PID) and firmware id (VID)\n"
    "  ufw_pack --info IMAGE.ufw\n"
    "      check an image and print its identities and checks\n"
    "  ufw_pack --make-device DIR --chip ID --firmware ID [--write-delay-ms N] [--firmware-file FILE]\n"
    "      write DIR/device.ini (and copy FILE to DIR/firmware.bin) for a stand-in drive\n"
    "  ufw_pack --make-payload FILE --size BYTES [--seed N]\n"
    "      write BYTES reproducible pseudo-random bytes to FILE\n"
    "An ID is 1 to 32 printable ASCII characters without spaces.\n";

// Reported on stderr; the exit status is 1 (2 for a usage error).
struct failure {
    std::string message;
    int status = 1;
};

[[noreturn]] void fail(const std::string &message, int status = 1)
{
    throw failure{message, status};
}

using options = std::map<std::string, std::string>;

options parse_args(int argc, char **argv)
{
    static const char *const known[] = {"--chip",          "--firmware",      "--payload", "--out",
                                        "--info",          "--make-device",   "--write-delay-ms",
                                        "--firmware-file", "--make-payload",  "--size",    "--seed"};
    options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opts["--help"];
            continue;
        }
        bool ok = false;
        for (const char *k : known)
            ok = ok || arg == k;
        if (!ok)
            fail("unknown argument '" + arg + "'", 2);
        if (i + 1 >= argc)
            fail(arg + " needs a value", 2);
        if (!opts.emplace(arg, argv[++i]).second)
            fail(arg + " given twice", 2);
    }
    return opts;
}

const std::string &required(const options &opts, const std::string &name)
{
    const auto it = opts.find(name);
    if (it == opts.end())
        fail(name + " is missing", 2);
    return it->second;
}

std::optional<std::string> optional_arg(const options &opts, const std::string &name)
{
    const auto it = opts.find(name);
    if (it == opts.end())
        return std::nullopt;
    return it->second;
}

void allow_only(const options &opts, std::initializer_list<const char *> allowed)
{
    for (const auto &[name, value] : opts) {
        bool ok = false;
        for (const char *a : allowed)
            ok = ok || name == a;
        if (!ok)
            fail(name + " does not go with this mode", 2);
    }
}

uint64_t number(const std::string &name, const std::string &text, uint64_t max)
{
    uint64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() || v > max)
        fail(name + " '" + text + "' is not a number from 0 to " + std::to_string(max), 2);
    return v;
}

std::string identity(const options &opts, const std::string &name)
{
    const std::string &id = required(opts, name);
    const std::string problem = ufw::identity_problem(id);
    if (!problem.empty())
        fail(name + " '" + id + "' " + problem);
    return id;
}

std::vector<unsigned char> read_file(const std::string &path, uint64_t max_size)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        fail("cannot read '" + path + "': no such file");
    const uint64_t size = fs::file_size(path, ec);
    if (ec)
        fail("cannot read '" + path + "': " + ec.message());
    if (size > max_size)
        fail("'" + path + "' is " + std::to_string(size) + " bytes, at most " + std::to_string(max_size) + " fit");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size()))
        fail("cannot read '" + path + "'");
    return bytes;
}

void write_file(const fs::path &path, const void *data, std::size_t len)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
    out.close();
    if (!out) {
        std::error_code ec;
        fs::remove(path, ec);
        fail("cannot write '" + path.string() + "'");
    }
}

// The image length travels as 32 bits, header included.
constexpr uint64_t max_payload = std::numeric_limits<uint32_t>::max() - ufw::header_size;

int pack(const options &opts)
{
    allow_only(opts, {"--chip", "--firmware", "--payload", "--out"});
    const std::string chip = identity(opts, "--chip");
    const std::string firmware = identity(opts, "--firmware");
    const std::vector<unsigned char> payload = read_file(required(opts, "--payload"), max_payload);
    const std::string &out = required(opts, "--out");
    const std::vector<unsigned char> image = ufw::build_image(chip, firmware, payload.data(), payload.size());
    write_file(out, image.data(), image.size());
    std::printf("%s: chip=%s firmware=%s payload=%zu bytes crc32=0x%08" PRIx32 "\n", out.c_str(), chip.c_str(),
                firmware.c_str(), payload.size(), ufw::crc32_iso_hdlc(payload.data(), payload.size()));
    return 0;
}

int info(const options &opts)
{
    allow_only(opts, {"--info"});
    const std::string &path = required(opts, "--info");
    const std::vector<unsigned char> image = read_file(path, std::numeric_limits<uint32_t>::max());
    ufw::image_header h;
    static const char *const problems[] = {"",
                                           "shorter than its header",
                                           "bad magic",
                                           "unsupported format version",
                                           "chip or firmware id field is not a valid identity",
                                           "payload truncated",
                                           "bytes after the payload",
                                           "payload checksum mismatch"};
    const ufw::image_error e = ufw::parse_image(image.data(), image.size(), h);
    if (e != ufw::image_error::none)
        fail("'" + path + "': " + problems[static_cast<int>(e)]);
    std::printf("chip=%s\nfirmware=%s\npayload_len=%" PRIu32 "\ncrc32=0x%08" PRIx32 "\ncrc16=0x%04x\n",
                h.chip.c_str(), h.firmware.c_str(), h.payload_len, h.payload_crc,
                unsigned(ufw::crc16_ccitt_false(image.data(), image.size())));
    return 0;
}

int make_device(const options &opts)
{
    allow_only(opts, {"--make-device", "--chip", "--firmware", "--write-delay-ms", "--firmware-file"});
    const fs::path dir = required(opts, "--make-device");
    ufw::device_desc desc;
    desc.chip = identity(opts, "--chip");
    desc.firmware = identity(opts, "--firmware");
    if (const auto ms = optional_arg(opts, "--write-delay-ms"))
        desc.write_delay_ms = static_cast<unsigned>(number("--write-delay-ms", *ms, ufw::max_write_delay_ms));
    std::vector<unsigned char> firmware;
    const auto firmware_file = optional_arg(opts, "--firmware-file");
    if (firmware_file)
        firmware = read_file(*firmware_file, max_payload);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        fail("cannot make folder '" + dir.string() + "': " + ec.message());
    const std::string text = ufw::format_device_desc(desc);
    write_file(dir / ufw::device_file, text.data(), text.size());
    if (firmware_file)
        write_file(dir / ufw::firmware_file, firmware.data(), firmware.size());
    return 0;
}

int make_payload(const options &opts)
{
    allow_only(opts, {"--make-payload", "--size", "--seed"});
    const std::string &path = required(opts, "--make-payload");
    const auto size = static_cast<std::size_t>(number("--size", required(opts, "--size"), max_payload));
    uint32_t state = 1;
    if (const auto seed = optional_arg(opts, "--seed"))
        state = static_cast<uint32_t>(number("--seed", *seed, std::numeric_limits<uint32_t>::max()));
    // xorshift32, which must not start at 0.
    state = state == 0 ? 0x9E3779B9u : state;
    std::vector<unsigned char> bytes(size);
    for (unsigned char &b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<unsigned char>(state >> 24);
    }
    write_file(path, bytes.data(), bytes.size());
    return 0;
}

int run(int argc, char **argv)
{
    const options opts = parse_args(argc, argv);
    if (opts.count("--help") != 0 || argc == 1) {
        std::fputs(usage_text, argc == 1 ? stderr : stdout);
        return argc == 1 ? 2 : 0;
    }
    if (opts.count("--info") != 0)
        return info(opts);
    if (opts.count("--make-device") != 0)
        return make_device(opts);
    if (opts.count("--make-payload") != 0)
        return make_payload(opts);
    return pack(opts);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const failure &f) {
        std::cerr << "ufw_pack: " << f.message << "\n";
        if (f.status == 2)
            std::cerr << usage_text;
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "ufw_pack: " << e.what() << "\n";
        return 1;
    }
}
