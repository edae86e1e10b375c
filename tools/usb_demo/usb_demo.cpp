// orv_usb_demo: runs a command (the upgrade tool) with an emulated USB device
// of vendor 0x413D attached, so its boot buttons work without hardware.
//
//   orv_usb_demo [--pid ID] [--no-device] [--kernel-driver] [--upgrade-drive DIR]
//                [--] command [args...]
//
// The device is the tests' umockdev emulator (tests/fixtures/usb). The
// runner puts itself under umockdev-wrapper when it is not there yet, creates
// the emulated device, starts the command as its child (which inherits
// umockdev's preload library and testbed, so libusb in it sees the device),
// serves the device's requests on umockdev's thread while the child runs and
// writes one line per OUT report received to standard error. It exits with
// the child's status (128 + signal for a child killed by a signal) and
// removes the testbed on every way out: the child ending or crashing, and
// SIGINT, SIGTERM or SIGHUP to the runner, which it passes on to the child.
// Without umockdev (wrapper or preload library missing) it says so and runs
// the command without the device.
//
// --upgrade-drive DIR plays a device that switches to its upgrade mode on the
// enter-boot command: the drive folder DIR (a device of the stand-in firmware
// library, e.g. drives/G) is renamed to a hidden sibling while the command
// starts and renamed back when the device receives A5 05 05 03 00, at the
// latest when the runner ends. The HID device itself stays attached.
//
// Linux-only tooling; not part of the program.

#include "usb_emulator.h"

#include <link.h>
#include <signal.h>
#include <spawn.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// The drive folder of --upgrade-drive: hidden by renaming it to
// ".<name>.hidden-by-orv_usb_demo" beside it, shown again by renaming it back.
class upgrade_drive
{
public:
    // Hides `dir`; a hidden copy a killed runner left behind is given back
    // first (or dropped when the drive has been laid out anew since).
    // Throws std::filesystem::filesystem_error or std::runtime_error.
    explicit upgrade_drive(const std::string &dir) : shown_(dir)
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

// Starts the command with the default signal mask and dispositions (SIGPIPE,
// ignored here, included); -1 (after a message) when it cannot be started.
pid_t spawn(const std::vector<std::string> &cmd)
{
    std::vector<char *> args;
    for (const auto &a : cmd)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults = handled_signals();
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        say("cannot run " + cmd[0] + ": " + std::strerror(rc));
        return -1;
    }
    return child;
}

// Waits for the child, passing SIGINT, SIGTERM and SIGHUP on to it; a child
// that outlives a passed-on signal by child_grace is killed. Returns the
// child's status as a shell reports it.
int wait_child(pid_t child)
{
    using clock = std::chrono::steady_clock;
    const sigset_t set = handled_signals();
    std::optional<clock::time_point> kill_at;
    bool killed = false;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(child, &st, WNOHANG);
        if (r == child) {
            if (WIFEXITED(st))
                return WEXITSTATUS(st);
            if (WIFSIGNALED(st))
                return 128 + WTERMSIG(st);
            continue;
        }
        if (r < 0 && errno != EINTR) {
            say(std::string("lost the child: ") + std::strerror(errno));
            return 1;
        }
        if (kill_at && !killed && clock::now() >= *kill_at) {
            say("the command did not end: killing it");
            ::kill(child, SIGKILL);
            killed = true;
        }
        // Woken by any of the signals; checks the child at least every 100 ms.
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            ::kill(child, sig);
            if (!kill_at)
                kill_at = clock::now() + child_grace;
        }
    }
}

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
    const pid_t child = spawn(o.command);
    if (child < 0)
        return 127;
    return report_status(o.command, wait_child(child));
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
    std::unique_ptr<upgrade_drive> drive;
    std::unique_ptr<usb_emu::usb_emulator> emu;
    try {
        emu = std::make_unique<usb_emu::usb_emulator>();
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
            drive = std::make_unique<upgrade_drive>(o.upgrade_drive);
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
    const pid_t child = spawn(o.command);
    const int status = child < 0 ? 127 : report_status(o.command, wait_child(child));
    emu.reset(); // removes the testbed
    drive.reset();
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
        return run(*o, argv);
    } catch (const std::exception &e) {
        say(std::string("error: ") + e.what());
        return 1;
    }
}
