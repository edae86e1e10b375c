// ufw_pack: makes .ufw images, device folders and sample payloads for the
// stand-in firmware library (firmware_sim/README.md).

#include "durable_file.h"
#include "ufw_format.h"

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h> // on Linux also AT_FDCWD; renameat2 and RENAME_EXCHANGE come with <cstdio>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

std::string in_quotes(const fs::path &p)
{
    return "'" + p.string() + "'";
}

// What stands at a path that is not a regular file, for messages.
std::string what_is(fs::file_type t)
{
    switch (t) {
    case fs::file_type::regular: return "a regular file";
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::symlink: return "a symbolic link";
    default: return "not a regular file";
    }
}

std::vector<unsigned char> read_file(const std::string &path, uint64_t max_size)
{
    std::vector<unsigned char> bytes;
    const std::error_code ec = ufw::read_regular_file(path, max_size, bytes);
    if (!ec)
        return bytes;
    std::error_code ignored;
    if (ec == ufw::file_error::not_regular)
        fail("cannot read " + in_quotes(path) + ": it is " + what_is(fs::status(path, ignored).type()) +
             ", not a regular file");
    if (ec == ufw::file_error::too_large)
        fail(in_quotes(path) + " is " + std::to_string(fs::file_size(path, ignored)) + " bytes, at most " +
             std::to_string(max_size) + " fit");
    fail("cannot read " + in_quotes(path) + ": " + ec.message());
}

// Temporary entries. A run that writes into a folder makes there, whatever
// the target's name (so every name the file system allows can be written),
//   .ufw_pack-<12 hex digits>.tmp  the file being written; for a device, the
//                                  lock of the two folders below
//   .ufw_pack-<same digits>.dir    the new device being laid out, or the old
//                                  one being removed
//   .ufw_pack-<same digits>.old    the old device between two renames, where
//                                  folders cannot be exchanged in one step
// and holds its .tmp file locked from its creation to the run's end: flock on
// POSIX, on Windows an open handle of its own (a handle that an open asking
// for the file alone cannot share). A .tmp file that another run can lock,
// and a .dir folder whose .tmp file is gone or can be locked, are left by a
// run that ended without tidying up (killed, or a power cut): every run
// removes them from the folder it writes into before it writes. A .old
// folder is never removed: after a crash between the two renames it holds
// the only copy of the old device. The names mean nothing to the stand-in.
const char temp_prefix[] = ".ufw_pack-";
constexpr std::size_t temp_tag_size = 12;

std::string random_tag()
{
    // The clock as well: MinGW's random_device used to give the same numbers
    // in every process.
    static std::mt19937_64 gen(std::random_device{}() ^
                               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char tag[temp_tag_size + 1];
    std::snprintf(tag, sizeof tag, "%012" PRIx64, gen() & 0xFFFFFFFFFFFFu);
    return tag;
}

fs::path temp_entry(const fs::path &folder, const std::string &tag, const char *suffix)
{
    return folder / (temp_prefix + tag + suffix);
}

// The tag of a temporary entry's name with this suffix, or none for any other
// name.
std::optional<std::string> temp_tag_of(const fs::path &name, const char *suffix)
{
    // Compared as the system's own characters: a name the narrow encoding
    // cannot hold is simply not ours.
    const fs::path::string_type &n = name.native();
    const std::size_t prefix_size = std::strlen(temp_prefix), suffix_size = std::strlen(suffix);
    if (n.size() != prefix_size + temp_tag_size + suffix_size)
        return std::nullopt;
    std::string tag;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const auto c = n[i];
        if (i < prefix_size) {
            if (c != static_cast<unsigned char>(temp_prefix[i]))
                return std::nullopt;
        } else if (i < prefix_size + temp_tag_size) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return std::nullopt;
            tag += static_cast<char>(c);
        } else if (c != static_cast<unsigned char>(suffix[i - prefix_size - temp_tag_size])) {
            return std::nullopt;
        }
    }
    return tag;
}

#ifndef _WIN32
// Opens a temporary file to lock it: for writing where this user may, else
// for reading (flock takes either); never through a link, never waiting.
// On failure errno says why.
int open_for_lock(const fs::path &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}
#endif

// The lock a run holds on a temporary file it made (see above), until the
// object goes.
class temp_lock
{
public:
    temp_lock() = default;
    temp_lock(const temp_lock &) = delete;
    temp_lock &operator=(const temp_lock &) = delete;
    ~temp_lock() { release(); }

    // Locks the file this run has just made at `path`. False when another
    // run's clean-up took it first (then it is gone or going: make another).
    // True, without a lock, where the file system has no locks or the file
    // cannot be opened: a clean-up cannot lock it either, so leaves it.
    bool take(const fs::path &path)
    {
        release();
#ifdef _WIN32
        // The writer's own handle holds the file from its creation on; this
        // one takes over when the writer closes it, and lets the run rename
        // and remove the file.
        h_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return h_ != INVALID_HANDLE_VALUE;
#else
        // Between the file's creation and this lock a clean-up may have taken
        // it: it is ours only if it still stands under its name.
        const int fd = open_for_lock(path);
        if (fd < 0)
            return errno == EACCES;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return false;
        }
        struct stat mine, named;
        if (::fstat(fd, &mine) != 0 || mine.st_nlink == 0 || ::lstat(path.c_str(), &named) != 0 ||
            named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
#endif
    }

    void release()
    {
#ifdef _WIN32
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
#endif
    }

private:
#ifdef _WIN32
    HANDLE h_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Removes the regular file `path` if no run holds it locked. True when it
// did.
bool remove_if_abandoned(const fs::path &path)
{
#ifdef _WIN32
    // Opened for this process alone: refused while any run has it open.
    const HANDLE h = CreateFileW(path.c_str(), DELETE | GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool removed = false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        FILE_DISPOSITION_INFO gone = {TRUE}; // DeleteFile, a name windows.h takes as a macro
        removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    }
    CloseHandle(h);
    return removed;
#else
    struct stat named, mine;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    const int fd = open_for_lock(path);
    if (fd < 0)
        return false;
    // Only under the lock, and only the file that was locked.
    const bool removed = ::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::lstat(path.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
                         named.st_ino == mine.st_ino && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
#endif
}

// Removes from `folder` the temporary entries of runs that ended without
// tidying up (see above), and says so; leaves everything else alone.
void remove_leftovers(const fs::path &folder)
{
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename());
    const char *const whose = ", left by a ufw_pack run that was stopped before it finished";
    const auto removed = [&](const fs::path &p) { std::cerr << "ufw_pack: removed " << in_quotes(p) << whose << "\n"; };
    // Folders first, each with its lock.
    for (const fs::path &name : names) {
        const std::optional<std::string> tag = temp_tag_of(name, ".dir");
        if (!tag)
            continue;
        const fs::path lock = temp_entry(folder, *tag, ".tmp");
        if (fs::symlink_status(lock, ec).type() != fs::file_type::not_found && !remove_if_abandoned(lock))
            continue; // its run goes on, or that cannot be told
        const fs::path p = folder / name;
        if (fs::symlink_status(p, ec).type() != fs::file_type::directory)
            continue;
        fs::remove_all(p, ec);
        if (ec)
            std::cerr << "ufw_pack: warning: cannot remove " << in_quotes(p) << whose << ": " << ec.message() << "\n";
        else
            removed(p);
    }
    for (const fs::path &name : names) {
        if (temp_tag_of(name, ".tmp") && remove_if_abandoned(folder / name))
            removed(folder / name);
    }
}

// A run's .tmp file in a folder (see above), made new and locked. Goes away
// with the object unless the file was moved and released.
class temp_slot
{
public:
    std::error_code make(const fs::path &folder)
    {
        std::error_code ec = std::make_error_code(std::errc::file_exists);
        for (int attempt = 0; attempt < 100; ++attempt) {
            tag_ = random_tag();
            ec = file_.create(temp_entry(folder, tag_, ".tmp"));
            if (ec == std::errc::file_exists)
                continue;
            if (ec)
                return ec;
            if (lock_.take(file_.path())) {
                folder_ = folder;
                return {};
            }
            // Taken by a clean-up, which removes it.
            file_.release();
            ec = std::make_error_code(std::errc::file_exists);
        }
        return ec;
    }
    ufw::owned_file &file() { return file_; }
    // This run's entry with another suffix.
    fs::path entry(const char *suffix) const { return temp_entry(folder_, tag_, suffix); }

private:
    temp_lock lock_; // first: let go of last, once the file is removed
    ufw::owned_file file_;
    std::string tag_;
    fs::path folder_;
};

// For the tests: with UFW_PACK_TEST_PAUSE set to `point` ("write": the
// temporary file made and locked, nothing written yet; "device": the new
// device laid out in its temporary folder, not yet in place) the run says so
// on stderr and goes on when its standard input ends.
void test_pause(const char *point, const fs::path &temp)
{
    const char *want = std::getenv("UFW_PACK_TEST_PAUSE");
    if (!want || std::strcmp(want, point) != 0)
        return;
    std::cerr << "ufw_pack: paused at " << point << ": " << in_quotes(temp) << std::endl;
    while (std::getchar() != EOF) {
    }
}

std::string folder_of(const fs::path &p)
{
    return in_quotes(p.parent_path().empty() ? fs::path(".") : p.parent_path());
}

// Where a write to `path` lands: a symbolic link is written through, as an
// open would, and stays a link. Fills `st` with what stands there.
fs::path resolve_target(const fs::path &path, const std::string &doing, fs::file_status &st)
{
    std::error_code ec;
    st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found)
        return path;
    if (ec)
        fail(doing + in_quotes(path) + ": " + ec.message());
    if (st.type() != fs::file_type::symlink)
        return path;
    const fs::path target = fs::canonical(path, ec);
    if (ec)
        fail(doing + in_quotes(path) + ": it is a symbolic link that leads to no file (" + ec.message() + ")");
    st = fs::symlink_status(target, ec);
    if (ec)
        fail(doing + in_quotes(path) + ": " + ec.message());
    return target;
}

// Replaces the file at `path` with `len` bytes, or makes it: they go to a
// temporary file in the same folder, are flushed to the disk and renamed
// over the old file in one step. A failure leaves the old file as it was and
// removes only the temporary file.
void write_file(const fs::path &path, const void *data, std::size_t len)
{
    const std::string doing = "cannot write ";
    fs::file_status st;
    const fs::path target = resolve_target(path, doing, st);
    const bool replacing = st.type() != fs::file_type::not_found;
    if (replacing && st.type() != fs::file_type::regular)
        fail(doing + in_quotes(path) + ": it is " + what_is(st.type()) + "; left as it is");
    const std::string kept = replacing ? "; the old file is left as it was" : "";
    // A file this user may not write is not replaced behind its back.
    if (replacing) {
        if (const std::error_code ec = ufw::check_writable(target))
            fail(doing + in_quotes(path) + ": " + ec.message() + kept);
    }

    remove_leftovers(target.parent_path());
    temp_slot slot;
    std::error_code ec = slot.make(target.parent_path());
    if (ec)
        fail(doing + in_quotes(path) + ": cannot make a temporary file in " + folder_of(target) + ": " + ec.message() +
             kept);
    ufw::owned_file &out = slot.file();
    test_pause("write", out.path());
    if ((ec = out.write(data, len)) || (ec = out.finish()))
        fail(doing + in_quotes(path) + ": " + ec.message() + kept);
    if (replacing) {
        std::error_code ignored;
        fs::permissions(out.path(), st.permissions(), ignored);
    }
    if ((ec = out.move_to(target)))
        fail(doing + in_quotes(path) + ": cannot rename " + in_quotes(out.path()) + " over it: " + ec.message() + kept);
    out.release();
}

// A folder made by this run, removed again with everything in it unless
// released.
class owned_folder
{
public:
    owned_folder() = default;
    owned_folder(const owned_folder &) = delete;
    owned_folder &operator=(const owned_folder &) = delete;
    ~owned_folder()
    {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    // Makes the new folder `p`.
    std::error_code create(const fs::path &p)
    {
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return {};
        }
        return ec ? ec : std::make_error_code(std::errc::file_exists);
    }
    void release() { path_.clear(); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Swaps two folders' names in one step where the system can (Linux).
// Returns false, with nothing changed, where it cannot.
bool exchange_folders(const fs::path &a, const fs::path &b)
{
#ifdef __linux__
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Puts the folder `fresh` (the run's .dir entry) in the place of the
// existing folder `old`, as a whole: either `old` is the new folder
// afterwards, or the old one is still there. Returns the path that then holds
// the old folder's content.
fs::path replace_folder(const fs::path &fresh, const fs::path &old, const temp_slot &slot, const std::string &doing)
{
    if (exchange_folders(fresh, old))
        return fresh;
    // Two renames, the first undone when the second fails. A crash between
    // them leaves the old device as the run's .old entry, which no run
    // removes.
    const fs::path aside = slot.entry(".old");
    std::error_code ec;
    fs::rename(old, aside, ec);
    if (ec)
        fail(doing + in_quotes(old) + ": cannot move the old device aside: " + ec.message() + "; it is left as it was");
    fs::rename(fresh, old, ec);
    if (ec) {
        std::error_code back;
        fs::rename(aside, old, back);
        fail(doing + in_quotes(old) + ": cannot put the new device in its place: " + ec.message() +
             (back ? "; the old device is in " + in_quotes(aside) : "; the old device is left as it was"));
    }
    ufw::sync_folder(old.parent_path());
    // Now only to be removed: under the name a later run removes should this
    // one end first.
    fs::rename(aside, fresh, ec);
    return ec ? aside : fresh;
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
    const std::string doing = "cannot make device ";
    fs::file_status st;
    fs::path target = resolve_target(dir, doing, st);
    if (target.filename().empty())
        target = target.parent_path(); // "drives/H/"
    const bool replacing = st.type() != fs::file_type::not_found;
    std::error_code ec;
    if (replacing) {
        if (st.type() != fs::file_type::directory)
            fail(doing + in_quotes(dir) + ": it is " + what_is(st.type()) + ", not a folder; left as it is");
        // Only a device is replaced, never some other folder by mistake.
        const bool empty = fs::is_empty(target, ec);
        if (ec)
            fail(doing + in_quotes(dir) + ": " + ec.message() + "; left as it is");
        if (!empty && fs::symlink_status(target / ufw::device_file, ec).type() != fs::file_type::regular)
            fail(doing + in_quotes(dir) + ": the folder holds files but no " + ufw::device_file +
                 ", so it is no device; left as it is");
    }
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec)
            fail("cannot make folder " + in_quotes(parent) + ": " + ec.message());
    }

    // The new device is laid out whole beside the target, then put in its
    // place in one step.
    remove_leftovers(parent);
    temp_slot slot;
    owned_folder fresh;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if ((ec = slot.make(parent)) || (ec = fresh.create(slot.entry(".dir"))) != std::errc::file_exists)
            break;
    }
    if (ec)
        fail(doing + in_quotes(dir) + ": cannot make a temporary folder in " + folder_of(target) + ": " + ec.message());
    const auto put = [&](const char *name, const void *data, std::size_t len) {
        ufw::owned_file f;
        std::error_code e;
        if ((e = f.create(fresh.path() / name)) || (e = f.write(data, len)) || (e = f.finish()))
            fail(doing + in_quotes(dir) + ": cannot write " + in_quotes(fresh.path() / name) + ": " + e.message() +
                 (replacing ? "; the device is left as it was" : ""));
        f.release(); // the folder owns it now
    };
    const std::string text = ufw::format_device_desc(desc);
    put(ufw::device_file, text.data(), text.size());
    if (firmware_file)
        put(ufw::firmware_file, firmware.data(), firmware.size());
    ufw::sync_folder(fresh.path());
    test_pause("device", fresh.path());

    if (!replacing) {
        fs::rename(fresh.path(), target, ec);
        if (ec)
            fail(doing + in_quotes(dir) + ": cannot rename " + in_quotes(fresh.path()) + " to it: " + ec.message());
        fresh.release();
        ufw::sync_folder(parent);
        return 0;
    }
    const fs::path old = replace_folder(fresh.path(), target, slot, doing);
    fresh.release();
    fs::remove_all(old, ec);
    if (ec)
        std::cerr << "ufw_pack: warning: the old device's files are left in " << in_quotes(old) << ": " << ec.message()
                  << "\n";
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
