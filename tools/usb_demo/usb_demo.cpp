// orv_usb_demo: runs a command (the upgrade tool) with an emulated USB device
// of vendor 0x413D attached, so its boot buttons work without hardware.
//
//   orv_usb_demo [--pid ID] [--no-device] [--kernel-driver] [--upgrade-drive DIR]
//                [--] command [args...]
//
// The device is the tests' umockdev emulator (emulation/usb). The
// runner puts itself under umockdev-wrapper when it is not there yet, creates
// the emulated device, starts the command as its child (which inherits
// umockdev's preload library and testbed, so libusb in it sees the device),
// serves the device's requests on umockdev's thread while the child runs and
// writes one line per OUT report received to standard error. It exits with
// the child's status (128 + signal for a child killed by a signal) and
// removes the testbed on every way out: the child ending or crashing, and
// SIGINT, SIGTERM or SIGHUP to the runner, which it passes on to the child's
// process group (killed 5 s later if still there). Without umockdev (wrapper
// or preload library missing) it says so and runs the command without the
// device.
//
// The child runs in a process group of its own, which never outlives the
// runner: what the child leaves running when it ends is killed, and a killed
// runner takes the group with it (a parent-death signal in the child, and a
// guard process for the child's children). What a killed runner cannot
// remove itself, its testbed and a hidden drive folder, is written down in
// ".orv_usb_demo-<pid>.state" in the working directory before it is made or
// hidden: the testbed is made inside a folder "orv_usb_demo-<pid>-<random>"
// in the temporary folder whose name is recorded first. Every start removes
// what the records of runs no longer running name (and a record a kill cut
// short), and says so. For the tests, ORV_USB_DEMO_TEST_PAUSE=<point> holds
// the runner at one of these moments for up to 60 s, after a line saying so:
// "record" (its record's first version written, not yet in place), "folder"
// (the testbed's folder recorded, not yet made), "testbed" (the testbed made,
// not yet recorded itself).
//
// --upgrade-drive DIR plays a device that switches to its upgrade mode on the
// enter-boot command: the drive folder DIR (a device of the stand-in firmware
// library, e.g. drives/G) is renamed to a hidden sibling while the command
// starts and renamed back when the device receives A5 05 05 03 00, at the
// latest when the runner ends. The HID device itself stays attached.
//
// Linux-only tooling; not part of the program.

#include "usb_emulator.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char *const self_tag = "[orv_usb_demo]";
// Set while the runner re-executes itself under umockdev-wrapper.
const char *const reexec_var = "ORV_USB_DEMO_UNDER_WRAPPER";
const char *const preload_name = "libumockdev-preload.so";

// How long a child may take to end after a passed-on signal before it is
// killed.
constexpr std::chrono::seconds child_grace{5};

struct options
{
    uint16_t pid = 0x2101;
    bool no_device = false;
    bool kernel_driver = false;
    std::string upgrade_drive;
    std::vector<std::string> command;
};

void say(const std::string &text)
{
    std::fprintf(stderr, "%s %s\n", self_tag, text.c_str());
    std::fflush(stderr);
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: orv_usb_demo [--pid ID] [--no-device] [--kernel-driver] [--upgrade-drive DIR]\n"
                 "                    [--] command [args...]\n"
                 "  Runs command with an emulated USB HID device of vendor 0x413d attached\n"
                 "  (umockdev), and prints each report the device receives on stderr.\n"
                 "  --pid ID          product id of the device (default 0x2101; 0x... or decimal)\n"
                 "  --no-device       attach no device: the command sees an empty USB bus\n"
                 "  --kernel-driver   the device starts with a kernel HID driver bound\n"
                 "  --upgrade-drive DIR\n"
                 "                    the drive folder DIR (e.g. drives/G) is hidden until the device\n"
                 "                    receives the enter-boot command a5 05 05 03 00\n");
}

// Parses the command line; nullopt (after a message) when it is wrong.
std::optional<options> parse(int argc, char **argv)
{
    options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "--no-device") {
            o.no_device = true;
        } else if (a == "--kernel-driver") {
            o.kernel_driver = true;
        } else if (a == "--upgrade-drive") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "orv_usb_demo: --upgrade-drive needs a folder\n");
                return std::nullopt;
            }
            o.upgrade_drive = argv[++i];
        } else if (a == "--pid" || a.rfind("--pid=", 0) == 0) {
            std::string v;
            if (a == "--pid") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "orv_usb_demo: --pid needs a value\n");
                    return std::nullopt;
                }
                v = argv[++i];
            } else {
                v = a.substr(6);
            }
            char *end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(v.c_str(), &end, 0);
            if (v.empty() || *end != '\0' || errno != 0 || n > 0xFFFF || v[0] == '-') {
                std::fprintf(stderr, "orv_usb_demo: bad product id '%s' (0x0000 to 0xffff)\n", v.c_str());
                return std::nullopt;
            }
            o.pid = static_cast<uint16_t>(n);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "orv_usb_demo: unknown option '%s'\n", a.c_str());
            return std::nullopt;
        } else {
            break;
        }
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    if (o.command.empty()) {
        std::fprintf(stderr, "orv_usb_demo: no command given\n");
        return std::nullopt;
    }
    return o;
}

// For the tests: holds the runner at `point` when ORV_USB_DEMO_TEST_PAUSE
// names it, up to 60 s (the runner's signals are blocked: SIGKILL ends it).
void test_pause(const char *point)
{
    const char *want = std::getenv("ORV_USB_DEMO_TEST_PAUSE");
    if (!want || std::strcmp(want, point) != 0)
        return;
    say(std::string("paused at ") + point + " (ORV_USB_DEMO_TEST_PAUSE)");
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

std::string hex4(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// "OUT a5 05 05 03 00 (+59 zero bytes)": the report up to its last non-zero
// byte, or the whole command frame it starts with (0xA5, then the frame's
// length, which counts the frame's own trailing zero), then how many zero
// bytes follow.
std::string out_line(const usb_emu::report &r)
{
    std::size_t used = r.size();
    while (used > 0 && r[used - 1] == 0)
        --used;
    if (r.size() >= 2 && r[0] == 0xA5 && r[1] <= r.size())
        used = std::max<std::size_t>(used, r[1]);
    std::string s = "OUT";
    char b[4];
    for (std::size_t i = 0; i < used; ++i) {
        std::snprintf(b, sizeof b, " %02x", r[i]);
        s += b;
    }
    const std::size_t zeros = r.size() - used;
    if (used == 0)
        s += " (" + std::to_string(zeros) + " zero bytes)";
    else if (zeros > 0)
        s += " (+" + std::to_string(zeros) + " zero bytes)";
    return s;
}

std::string command_text(const std::vector<std::string> &cmd)
{
    std::string s;
    for (const auto &a : cmd)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// What a run leaves behind while it lasts, written down before it is made so
// that a later start can remove it when this run was killed: a file
// ".orv_usb_demo-<pid>.state" in the working directory, with the lines
// "folder <folder>" (the testbed's folder, see testbed_folder), "testbed
// <folder>", "drive <folder>" and "hidden <folder>". Each version is written
// to ".orv_usb_demo-<pid>.state.new" and renamed over the last. Removed when
// the run ends.
const char *const record_prefix = ".orv_usb_demo-";
const char *const record_suffix = ".state";
const char *const record_new_suffix = ".new";
// The testbed's folder: "orv_usb_demo-<pid>-<random>".
const char *const folder_prefix = "orv_usb_demo-";

class run_record
{
public:
    run_record()
        : path_(std::filesystem::current_path(ec_) / (record_prefix + std::to_string(::getpid()) + record_suffix))
    {
    }
    ~run_record()
    {
        if (written_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    run_record(const run_record &) = delete;
    run_record &operator=(const run_record &) = delete;

    void add(const std::string &key, const std::string &value)
    {
        lines_ += key + " " + value + "\n";
        write();
    }
    // The last line added, changed to this value.
    void change_last(const std::string &key, const std::string &value)
    {
        const std::size_t start = lines_.rfind('\n', lines_.size() >= 2 ? lines_.size() - 2 : 0);
        lines_.resize(start == std::string::npos ? 0 : start + 1);
        add(key, value);
    }

private:
    // The whole record anew, replacing the old one at once.
    void write()
    {
        if (ec_)
            return;
        std::filesystem::path tmp = path_;
        tmp += record_new_suffix;
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << lines_;
            out.close();
            if (!out) {
                fail("cannot write " + tmp.string());
                return;
            }
        }
        if (!written_)
            test_pause("record");
        std::filesystem::rename(tmp, path_, ec_);
        if (ec_) {
            fail("cannot write " + path_.string() + ": " + ec_.message());
            return;
        }
        written_ = true;
    }
    void fail(const std::string &why)
    {
        if (!ec_)
            ec_ = std::make_error_code(std::errc::io_error);
        say(why + ": if this run is killed, a later start cannot remove what it leaves");
    }

    std::error_code ec_;
    std::filesystem::path path_;
    std::string lines_;
    bool written_ = false;
};

// True while `pid` is a running orv_usb_demo (not a zombie that its parent
// has yet to reap, nor another program that got the pid since).
bool runner_alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return stat.substr(open + 1, close - open - 1) == "orv_usb_demo" && state != 'Z' && state != 'X';
}

// Removes what runs that were killed left behind, as their records in the
// working directory tell: the testbed's folder (or, in records of older
// versions, the testbed), a hidden drive folder, a record cut short.
void clean_up_after_killed_runs()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string prefix = record_prefix;
    std::map<long, fs::path> records; // by pid, without the suffix
    for (fs::directory_iterator it(fs::current_path(ec), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool named = false;
        for (const std::string &suffix : {std::string(record_suffix) + record_new_suffix, std::string(record_suffix)}) {
            if (!named && name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0
                && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
                named = true;
            }
        }
        const std::string digits = named ? name.substr(prefix.size()) : std::string();
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        records.emplace(std::stol(digits), it->path().parent_path() / name);
    }
    for (const auto &[pid, base] : records) {
        if (pid == ::getpid() || runner_alive(static_cast<pid_t>(pid)))
            continue;
        fs::path path = base, unfinished = base;
        path += record_suffix;
        unfinished += std::string(record_suffix) + record_new_suffix;
        std::ifstream in(path);
        std::string line;
        std::vector<fs::path> folders;
        fs::path testbed, drive, hidden;
        while (std::getline(in, line)) {
            const std::size_t sp = line.find(' ');
            const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "folder")
                folders.push_back(value);
            else if (key == "testbed")
                testbed = value;
            else if (key == "drive")
                drive = value;
            else if (key == "hidden")
                hidden = value;
        }
        in.close();
        std::vector<std::string> done;
        // Only folders of the runner's and umockdev's naming are ever removed.
        for (const fs::path &folder : folders) {
            if (folder.filename().string().rfind(folder_prefix, 0) != 0
                || fs::symlink_status(folder, ec).type() != fs::file_type::directory)
                continue;
            std::string inside;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                inside += (inside.empty() ? "" : ", ") + it->path().filename().string();
            fs::remove_all(folder, ec);
            done.push_back((ec ? "cannot remove its folder " : "removed its folder ") + folder.string()
                           + (inside.empty() ? " (empty)" : " (holding " + inside + ")")
                           + (ec ? ": " + ec.message() : std::string()));
        }
        if (testbed.filename().string().rfind("umockdev.", 0) == 0 && fs::is_directory(testbed, ec)) {
            fs::remove_all(testbed, ec);
            done.push_back(ec ? "cannot remove its testbed " + testbed.string() + ": " + ec.message()
                              : "removed its testbed " + testbed.string());
        }
        if (!drive.empty() && hidden.filename().string().find(".hidden-by-orv_usb_demo") != std::string::npos
            && fs::exists(hidden, ec)) {
            if (!fs::exists(drive, ec)) {
                fs::rename(hidden, drive, ec);
                done.push_back(ec ? "cannot give back the drive folder " + drive.string() + ": " + ec.message()
                                  : "gave back the drive folder " + drive.string());
            } else {
                fs::remove_all(hidden, ec);
                done.push_back("dropped its hidden copy of " + drive.string() + ", laid out anew since");
            }
        }
        // A version of the record not yet in place names nothing made yet.
        if (fs::remove(unfinished, ec))
            done.push_back("removed its unfinished record " + unfinished.filename().string());
        fs::remove(path, ec);
        std::string what;
        for (const auto &d : done)
            what += (what.empty() ? "" : "; ") + d;
        say("an earlier run (pid " + std::to_string(pid) + ") ended without cleaning up: "
            + (what.empty() ? std::string("nothing of it was left") : what));
    }
}

// The folder the umockdev testbed is made in, "orv_usb_demo-<pid>-<random>"
// in the temporary folder: recorded before it is made, so that no moment of
// the run leaves a folder its record does not name (umockdev names its
// testbed only as it makes it). Removed with what is in it when the object
// goes, after the emulators, whose testbed it releases first.
class testbed_folder
{
public:
    // Throws std::filesystem::filesystem_error or std::runtime_error.
    explicit testbed_folder(run_record &record)
    {
        namespace fs = std::filesystem;
        // Where GLib, and so umockdev, makes its temporary folders.
        const char *tmp = std::getenv("TMPDIR");
        const fs::path parent = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
        std::mt19937 gen(std::random_device{}());
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string tag;
            for (int i = 0; i < 8; ++i)
                tag += letters[gen() % (sizeof letters - 1)];
            const fs::path p = parent / (folder_prefix + std::to_string(::getpid()) + "-" + tag);
            if (attempt == 0)
                record.add("folder", p.string());
            else
                record.change_last("folder", p.string());
            test_pause("folder");
            std::error_code ec;
            if (fs::create_directory(p, ec)) {
                path_ = p;
                return;
            }
            if (ec)
                throw fs::filesystem_error("cannot make the testbed's folder", p, ec);
        }
        throw std::runtime_error("cannot make the testbed's folder in " + parent.string());
    }
    ~testbed_folder()
    {
        usb_emu::usb_emulator::release_testbed();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec)
            say("cannot remove " + path_.string() + ": " + ec.message());
    }
    testbed_folder(const testbed_folder &) = delete;
    testbed_folder &operator=(const testbed_folder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// TMPDIR set to a folder while the object lives, then as it was.
class tmpdir_set
{
public:
    explicit tmpdir_set(const std::string &dir)
    {
        const char *old = std::getenv("TMPDIR");
        if (old)
            old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~tmpdir_set()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    tmpdir_set(const tmpdir_set &) = delete;
    tmpdir_set &operator=(const tmpdir_set &) = delete;

private:
    std::optional<std::string> old_;
};

// The drive folder of --upgrade-drive: hidden by renaming it to
// ".<name>.hidden-by-orv_usb_demo" beside it, shown again by renaming it back.
class upgrade_drive
{
public:
    // Hides `dir`, noted in `record` first; a hidden copy a killed runner
    // left behind is given back first (or dropped when the drive has been
    // laid out anew since).
    // Throws std::filesystem::filesystem_error or std::runtime_error.
    upgrade_drive(const std::string &dir, run_record &record) : shown_(dir)
    {
        namespace fs = std::filesystem;
        fs::path p = fs::path(dir).lexically_normal();
        if (p.filename().empty())
            p = p.parent_path();
        hidden_ = p.parent_path() / ("." + p.filename().string() + ".hidden-by-orv_usb_demo");
        shown_ = p;
        if (fs::exists(hidden_)) {
            if (fs::exists(shown_))
                fs::remove_all(hidden_);
            else
                fs::rename(hidden_, shown_);
        }
        if (!fs::is_directory(shown_))
            throw std::runtime_error("no folder " + shown_.string());
        record.add("drive", shown_.string());
        record.add("hidden", hidden_.string());
        fs::rename(shown_, hidden_);
        hidden_now_ = true;
    }
    ~upgrade_drive() { show(); }
    upgrade_drive(const upgrade_drive &) = delete;
    upgrade_drive &operator=(const upgrade_drive &) = delete;

    // Gives the folder back; true when this call did it.
    bool show() noexcept
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!hidden_now_)
            return false;
        std::error_code ec;
        std::filesystem::rename(hidden_, shown_, ec);
        if (ec)
            say("cannot give back " + shown_.string() + " (it is " + hidden_.string() + "): " + ec.message());
        hidden_now_ = false;
        return !ec;
    }
    std::string name() const { return shown_.string(); }

private:
    std::mutex m_;
    std::filesystem::path shown_, hidden_;
    bool hidden_now_ = false;
};

bool is_enter_boot(const usb_emu::report &r)
{
    static const uint8_t frame[] = {0xA5, 0x05, 0x05, 0x03, 0x00};
    return r.size() >= sizeof frame && std::equal(std::begin(frame), std::end(frame), r.begin());
}

// True when umockdev's preload library is loaded into this process (not
// merely named in LD_PRELOAD: a missing one is skipped by the loader).
bool preload_loaded()
{
    if (!usb_emu::usb_emulator::available())
        return false;
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, preload_name)) {
                *static_cast<bool *>(data) = true;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// The first executable `name` on PATH, or empty.
std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        const std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0)
            return full;
        start = end + 1;
    }
    return {};
}

// Removes umockdev's preload library from LD_PRELOAD and forgets the
// testbed, so a command run without the device doesn't try to load it.
void drop_umockdev_env()
{
    ::unsetenv("UMOCKDEV_DIR");
    const char *pre = std::getenv("LD_PRELOAD");
    if (!pre)
        return;
    std::string kept, item;
    const std::string all = std::string(pre) + ":";
    for (char c : all) {
        if (c == ':' || c == ' ') {
            if (!item.empty() && item.find(preload_name) == std::string::npos)
                kept += (kept.empty() ? "" : ":") + item;
            item.clear();
        } else {
            item += c;
        }
    }
    if (kept.empty())
        ::unsetenv("LD_PRELOAD");
    else
        ::setenv("LD_PRELOAD", kept.c_str(), 1);
}

// Starts the runner again under umockdev-wrapper. Returns only when that
// cannot be done, with the reason.
std::string reexec_under_wrapper(char **argv)
{
    const std::string wrapper = find_on_path("umockdev-wrapper");
    if (wrapper.empty())
        return "umockdev-wrapper not found (Debian package umockdev)";
#if defined(__SANITIZE_ADDRESS__)
    // The preload library comes before the sanitizer runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string opts = asan ? asan : "";
    if (opts.find("verify_asan_link_order") == std::string::npos)
        ::setenv("ASAN_OPTIONS", (opts.empty() ? opts : opts + ":").append("verify_asan_link_order=0").c_str(), 1);
#endif
    // The wrapper execs its arguments, so name this program by its own path.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string("cannot find this program's path: ") + std::strerror(errno);
    self[n] = '\0';
    std::vector<char *> args;
    args.push_back(const_cast<char *>(wrapper.c_str()));
    args.push_back(self);
    for (char **a = argv + 1; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    ::setenv(reexec_var, "1", 1);
    ::execv(wrapper.c_str(), args.data());
    const std::string why = std::string("cannot run ") + wrapper + ": " + std::strerror(errno);
    ::unsetenv(reexec_var);
    return why;
}

// The signals the runner handles itself, blocked in every thread so that
// only the wait loop takes them.
sigset_t handled_signals()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&s, sig);
    return s;
}

// The command, run as the runner's child in a process group of its own.
// The child ends when the runner ends, however it ends: a parent-death
// signal in the child, and a guard process that kills the child's whole
// group once the runner is gone (a killed runner can't do that itself). The
// guard sits in a read of a pipe that only the runner holds open: end of
// file means the runner died; one byte means the runner dealt with the group
// and the guard just ends.
class child_process
{
public:
    // Starts the command with the default signal mask and dispositions
    // (SIGPIPE, ignored here, included). Check started() (false after a
    // message).
    explicit child_process(const std::vector<std::string> &cmd)
    {
        const std::string path = cmd[0].find('/') == std::string::npos ? find_on_path(cmd[0]) : cmd[0];
        if (path.empty()) {
            say("cannot run " + cmd[0] + ": " + std::strerror(ENOENT));
            return;
        }
        // Everything the child uses is made before the fork: between fork
        // and exec it may only make async-signal-safe calls.
        std::vector<char *> args;
        for (const auto &a : cmd)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        char **env = environ;
        const pid_t runner = ::getpid();
        int exec_pipe[2];
        if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
            say(std::string("cannot run ") + cmd[0] + ": " + std::strerror(errno));
            return;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            say(std::string("cannot run ") + cmd[0] + ": " + std::strerror(errno));
            ::close(exec_pipe[0]);
            ::close(exec_pipe[1]);
            return;
        }
        if (child == 0) {
            ::close(exec_pipe[0]);
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The runner may have died before the signal was asked for.
            if (::getppid() != runner)
                ::_exit(127);
            struct sigaction dfl = {};
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
                ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path.c_str(), args.data(), env);
            const int e = errno;
            ssize_t w;
            do
                w = ::write(exec_pipe[1], &e, sizeof e);
            while (w < 0 && errno == EINTR);
            ::_exit(127);
        }
        // Set here as well, so the group exists whichever of the two runs first.
        ::setpgid(child, child);
        ::close(exec_pipe[1]);
        int exec_error = 0;
        ssize_t n;
        do
            n = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
        while (n < 0 && errno == EINTR);
        ::close(exec_pipe[0]);
        if (n == sizeof exec_error) {
            say("cannot run " + cmd[0] + ": " + std::strerror(exec_error));
            int st = 0;
            ::waitpid(child, &st, 0);
            return;
        }
        pid_ = child;
        start_guard();
    }
    ~child_process()
    {
        if (guard_fd_ >= 0) {
            const char done = 'x';
            if (::write(guard_fd_, &done, 1) != 1)
                say(std::string("cannot tell the guard process to end: ") + std::strerror(errno));
            ::close(guard_fd_);
        }
        if (guard_ > 0) {
            int st = 0;
            while (::waitpid(guard_, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    bool started() const { return pid_ > 0; }

    // Waits for the child, passing SIGINT, SIGTERM and SIGHUP on to its
    // process group; a group that outlives a passed-on signal by child_grace
    // is killed. What the child leaves running in its group when it ends is
    // killed too. Returns the child's status as a shell reports it.
    int wait()
    {
        using clock = std::chrono::steady_clock;
        const sigset_t set = handled_signals();
        std::optional<clock::time_point> kill_at;
        bool killed = false;
        for (;;) {
            // Looked at without reaping: while the child is a zombie its pid,
            // the group's id, can't be taken by another process.
            siginfo_t info = {};
            const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r == 0 && info.si_pid == pid_) {
                ::kill(-pid_, SIGKILL);
                int st = 0;
                while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
                }
                if (WIFEXITED(st))
                    return WEXITSTATUS(st);
                return 128 + WTERMSIG(st);
            }
            if (r < 0 && errno != EINTR) {
                say(std::string("lost the child: ") + std::strerror(errno));
                return 1;
            }
            if (kill_at && !killed && clock::now() >= *kill_at) {
                say("the command did not end: killing it and its process group");
                ::kill(-pid_, SIGKILL);
                killed = true;
            }
            // Woken by any of the signals; checks the child at least every 100 ms.
            timespec ts{0, 100 * 1000 * 1000};
            const int sig = ::sigtimedwait(&set, nullptr, &ts);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
                ::kill(-pid_, sig);
                if (!kill_at)
                    kill_at = clock::now() + child_grace;
            }
        }
    }

private:
    void start_guard()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            say(std::string("no guard process (") + std::strerror(errno)
                + "): if the runner is killed, what its command started may stay");
            return;
        }
        const pid_t group = pid_;
        const pid_t guard = ::fork();
        if (guard == 0) {
            ::close(fds[1]);
            // Only the runner's end ends the guard.
            struct sigaction ign = {};
            ign.sa_handler = SIG_IGN;
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
                ::sigaction(sig, &ign, nullptr);
            char c;
            ssize_t n;
            do
                n = ::read(fds[0], &c, 1);
            while (n < 0 && errno == EINTR);
            if (n == 0)
                ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::close(fds[0]);
        if (guard < 0) {
            say(std::string("no guard process (") + std::strerror(errno)
                + "): if the runner is killed, what its command started may stay");
            ::close(fds[1]);
            return;
        }
        guard_ = guard;
        guard_fd_ = fds[1];
    }

    pid_t pid_ = -1;
    pid_t guard_ = -1;
    int guard_fd_ = -1;
};

int report_status(const std::vector<std::string> &cmd, int status)
{
    if (status > 128)
        say(cmd[0] + " ended by signal " + std::to_string(status - 128) + " (status " + std::to_string(status) + ")");
    else
        say(cmd[0] + " exited with status " + std::to_string(status));
    return status;
}

int run_without_device(const options &o, const std::string &why)
{
    drop_umockdev_env();
    say(why + ": running " + command_text(o.command) + " without the emulated USB device");
    child_process child(o.command);
    if (!child.started())
        return 127;
    return report_status(o.command, child.wait());
}

int run(const options &o, char **argv)
{
    // Every thread started from here on (umockdev's among them) inherits the
    // blocked set, so the signals reach the wait loop only.
    const sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A closed terminal must not end the runner before it cleaned up.
    std::signal(SIGPIPE, SIG_IGN);

    if (!preload_loaded()) {
        if (std::getenv(reexec_var))
            return run_without_device(o, "umockdev's preload library (libumockdev-preload.so.0) could not be loaded");
        return run_without_device(o, reexec_under_wrapper(argv));
    }
    ::unsetenv(reexec_var);

    const std::string tag = "[emulated " + hex4(0x413D) + ":" + hex4(o.pid) + "]";
    // Declared before the emulator: the device's hook, which may show the
    // drive, ends with the emulator, then the drive is given back.
    run_record record;
    std::unique_ptr<testbed_folder> folder;
    std::unique_ptr<upgrade_drive> drive;
    std::unique_ptr<usb_emu::usb_emulator> emu;
    try {
        folder = std::make_unique<testbed_folder>(record);
        {
            // umockdev makes its testbed in the temporary folder.
            const tmpdir_set in_folder(folder->path().string());
            emu = std::make_unique<usb_emu::usb_emulator>();
        }
        const std::string testbed = emu->testbed_dir();
        test_pause("testbed");
        if (std::filesystem::path(testbed).parent_path() != folder->path())
            say("the testbed " + testbed + " was not made in " + folder->path().string()
                + ": if this run is killed before it is written down, a later start cannot remove it");
        record.add("testbed", testbed);
        if (!o.no_device) {
            usb_emu::device_spec shape;
            shape.pid = o.pid;
            shape.kernel_driver = o.kernel_driver;
            emu->add_device(shape);
        }
    } catch (const std::exception &e) {
        emu.reset();
        return run_without_device(o, std::string("the emulated device could not be set up (") + e.what() + ")");
    }
    if (!o.upgrade_drive.empty() && o.no_device)
        say("--upgrade-drive left out: there is no device to enter its upgrade mode");
    if (!o.upgrade_drive.empty() && !o.no_device) {
        try {
            drive = std::make_unique<upgrade_drive>(o.upgrade_drive, record);
        } catch (const std::exception &e) {
            say(std::string("--upgrade-drive left out: ") + e.what());
        }
    }
    if (!o.no_device) {
        upgrade_drive *d = drive.get();
        emu->set_out_hook([tag, d](int, const usb_emu::report &r) {
            std::fprintf(stderr, "%s %s\n", tag.c_str(), out_line(r).c_str());
            if (d && is_enter_boot(r) && d->show())
                std::fprintf(stderr, "%s enters its upgrade mode: drive %s appears\n", tag.c_str(), d->name().c_str());
            std::fflush(stderr);
        });
    }

    if (o.no_device) {
        say("no USB device attached: " + command_text(o.command) + " sees an empty emulated USB bus");
    } else {
        std::fprintf(stderr,
                     "%s attached: USB HID device, vendor 0x413d, product 0x%s, interrupt OUT 0x03 and IN 0x83, "
                     "64-byte reports%s; each report it receives is shown here\n",
                     tag.c_str(), hex4(o.pid).c_str(), o.kernel_driver ? ", kernel driver usbhid bound" : "");
        if (drive)
            std::fprintf(stderr, "%s drive %s appears once the device receives the enter-boot command\n",
                         tag.c_str(), drive->name().c_str());
        std::fflush(stderr);
    }
    int status = 127;
    {
        child_process child(o.command);
        if (child.started())
            status = report_status(o.command, child.wait());
    }
    emu.reset();
    drive.reset();
    folder.reset(); // removes the testbed
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<options> o = parse(argc, argv);
    if (!o) {
        usage(stderr);
        return 2;
    }
    try {
        // Once per start: the runner re-executed under umockdev-wrapper has
        // done it already.
        if (!std::getenv(reexec_var))
            clean_up_after_killed_runs();
        return run(*o, argv);
    } catch (const std::exception &e) {
        say(std::string("error: ") + e.what());
        return 1;
    }
}
