// orv_wine_hid: runs a Windows program under Wine with an emulated HID
// device of vendor 0x413D that Windows' HID stack in Wine can see.
//
//   orv_wine_hid [--prefix DIR] [--vid ID] [--pid ID] [--interface N]
//                [--add-device VID:PID[:N]]... [--refuse-writes] [--no-device]
//                [--reports FILE] [--timeout SECONDS] [--] program.exe [args...]
//
// What it does, in order:
//   1. Takes the Wine prefix DIR (default $ORV_WINEPREFIX, else
//      ~/.cache/orv-upgrade-tool/wine64-hid) for itself: a lock beside it
//      (DIR.lock) is held for the whole run, so runs on one prefix take
//      turns. A testbed a killed run left (named in DIR/.orv_wine_hid-testbed)
//      is removed.
//   2. Makes the prefix if need be (wineboot) with winebus's value
//      "Enable SDL" = 0 (REG_DWORD) under
//      HKLM\System\CurrentControlSet\Services\winebus: Wine 8.0 starts its
//      udev bus, which reads hidraw devices, only when SDL is off.
//   3. Ends the prefix's wineserver (wineserver -k, then -w): the server and
//      the device processes it starts must come up inside the emulation.
//   4. Emulates the hidraw device with umockdev (emulation/hid): the sysfs
//      chain usb_device → usb_interface → hid → hidraw0 and /dev/hidraw0,
//      vendor ID (default 0x413D), product ID (default 0x2101), interface N
//      (default 0), a 64-byte vendor report without report IDs; each
//      --add-device adds one more such device after it. --refuse-writes
//      makes every device answer writes with EIO. --no-device emulates an
//      empty bus instead (the host's own hidraw devices stay unseen either way).
//   5. Runs `wine64 program.exe args...` with umockdev's preload library and
//      the testbed, WINEDEBUG=-all unless set. Its standard output and error
//      are the runner's. A program still running after --timeout seconds
//      (default 120) is killed.
//   6. Ends the wineserver again (with Winebus's device process, which holds
//      the device open), then the emulation.
//   7. Tells on standard error, one line each, prefixed "[orv_wine_hid]":
//      whether Wine read the device's report descriptor, and
//      "the emulated device received N reports" (with several devices, one
//      line each: "the emulated device VVVV:PPPP received N reports"); with
//      --reports FILE also writes one line per received report to FILE (its
//      bytes in hex, after "VVVV:PPPP " with several devices), an empty file
//      for none.
// Exits with the program's status (128 + signal if a signal ended it, 124
// after the time-out), 2 for a wrong command line, 125 when the emulation or
// the prefix cannot be set up. SIGINT, SIGTERM and SIGHUP end the program
// and then clean up as above.
//
// Linux-only tooling for the Windows tests; not part of the program.

#include "hidraw_emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const char *const tag = "[orv_wine_hid]";
const char *const ready_marker = ".orv_wine_hid-ready-1";
const char *const testbed_record = ".orv_wine_hid-testbed";

void say(const std::string &text)
{
    std::fprintf(stderr, "%s %s\n", tag, text.c_str());
    std::fflush(stderr);
}

struct device_option
{
    uint16_t vid = 0x413D;
    uint16_t pid = 0x2101;
    int interface_number = 0;
};

struct options
{
    std::string prefix;
    device_option first;
    std::vector<device_option> more;
    bool refuse_writes = false;
    bool no_device = false;
    std::string reports;
    int timeout_s = 120;
    std::vector<std::string> command;
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: orv_wine_hid [--prefix DIR] [--vid ID] [--pid ID] [--interface N]\n"
                 "                    [--add-device VID:PID[:N]]... [--refuse-writes] [--no-device]\n"
                 "                    [--reports FILE] [--timeout SECONDS] [--] program.exe [args...]\n"
                 "  Runs program.exe under Wine with an emulated HID device of vendor 0x413d\n"
                 "  (hidraw under umockdev, seen by Wine's winebus), and tells on stderr how\n"
                 "  many reports the device received.\n"
                 "  --prefix DIR      the Wine prefix (default $ORV_WINEPREFIX or\n"
                 "                    ~/.cache/orv-upgrade-tool/wine64-hid); made if missing\n"
                 "  --vid ID          vendor id (default 0x413d)\n"
                 "  --pid ID          product id (default 0x2101)\n"
                 "  --interface N     USB interface number (default 0)\n"
                 "  --add-device VID:PID[:N]  one more device, after the first\n"
                 "  --refuse-writes   every device answers writes with EIO\n"
                 "  --no-device       no device: an empty emulated bus\n"
                 "  --reports FILE    write each report received, in hex, one a line\n"
                 "  --timeout SECONDS kill the program after this long (default 120)\n");
}

std::optional<long> number(const std::string &v, long max)
{
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > max)
        return std::nullopt;
    return n;
}

// "VID:PID" or "VID:PID:N", each a number as strtol reads it.
std::optional<device_option> device_of(const std::string &v)
{
    const std::size_t a = v.find(':');
    if (a == std::string::npos)
        return std::nullopt;
    const std::size_t b = v.find(':', a + 1);
    const auto vid = number(v.substr(0, a), 0xFFFF);
    const auto pid = number(v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), 0xFFFF);
    const auto n = b == std::string::npos ? std::optional<long>(0) : number(v.substr(b + 1), 255);
    if (!vid || !pid || !n)
        return std::nullopt;
    device_option d;
    d.vid = static_cast<uint16_t>(*vid);
    d.pid = static_cast<uint16_t>(*pid);
    d.interface_number = static_cast<int>(*n);
    return d;
}

std::optional<options> parse(int argc, char **argv)
{
    options o;
    int i = 1;
    auto value = [&](const std::string &name) -> std::optional<std::string> {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "orv_wine_hid: %s needs a value\n", name.c_str());
            return std::nullopt;
        }
        return std::string(argv[++i]);
    };
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--no-device") {
            o.no_device = true;
        } else if (a == "--refuse-writes") {
            o.refuse_writes = true;
        } else if (a == "--add-device") {
            const auto v = value(a);
            if (!v)
                return std::nullopt;
            const auto d = device_of(*v);
            if (!d) {
                std::fprintf(stderr, "orv_wine_hid: bad value '%s' for %s (VID:PID[:N])\n", v->c_str(), a.c_str());
                return std::nullopt;
            }
            o.more.push_back(*d);
        } else if (a == "--prefix" || a == "--reports") {
            const auto v = value(a);
            if (!v || v->empty())
                return std::nullopt;
            (a == "--prefix" ? o.prefix : o.reports) = *v;
        } else if (a == "--vid" || a == "--pid" || a == "--interface" || a == "--timeout") {
            const auto v = value(a);
            if (!v)
                return std::nullopt;
            const long max = a == "--vid" || a == "--pid" ? 0xFFFF : a == "--interface" ? 255 : 3600;
            const auto n = number(*v, max);
            if (!n || (a == "--timeout" && *n == 0)) {
                std::fprintf(stderr, "orv_wine_hid: bad value '%s' for %s\n", v->c_str(), a.c_str());
                return std::nullopt;
            }
            if (a == "--vid")
                o.first.vid = static_cast<uint16_t>(*n);
            else if (a == "--pid")
                o.first.pid = static_cast<uint16_t>(*n);
            else if (a == "--interface")
                o.first.interface_number = static_cast<int>(*n);
            else
                o.timeout_s = static_cast<int>(*n);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "orv_wine_hid: unknown option '%s'\n", a.c_str());
            return std::nullopt;
        } else {
            break;
        }
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    if (o.command.empty()) {
        std::fprintf(stderr, "orv_wine_hid: no program given\n");
        return std::nullopt;
    }
    if (o.prefix.empty()) {
        const char *env = std::getenv("ORV_WINEPREFIX");
        const char *cache = std::getenv("XDG_CACHE_HOME");
        const char *home = std::getenv("HOME");
        if (env && *env)
            o.prefix = env;
        else if (cache && *cache)
            o.prefix = std::string(cache) + "/orv-upgrade-tool/wine64-hid";
        else
            o.prefix = std::string(home ? home : "/tmp") + "/.cache/orv-upgrade-tool/wine64-hid";
    }
    o.prefix = fs::absolute(o.prefix).lexically_normal().string();
    return o;
}

std::string find_program(const std::vector<std::string> &candidates)
{
    for (const std::string &c : candidates) {
        if (c.find('/') != std::string::npos) {
            if (::access(c.c_str(), X_OK) == 0)
                return c;
            continue;
        }
        const char *path = std::getenv("PATH");
        std::string p = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= p.size()) {
            std::size_t end = p.find(':', start);
            if (end == std::string::npos)
                end = p.size();
            const std::string full = (end > start ? p.substr(start, end - start) : ".") + "/" + c;
            if (::access(full.c_str(), X_OK) == 0)
                return full;
            start = end + 1;
        }
    }
    return {};
}

// The signals the runner takes itself, in its wait loop.
sigset_t handled_signals()
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&s, sig);
    return s;
}

// Set by the wait loop when SIGINT, SIGTERM or SIGHUP came: later steps
// only clean up.
int g_interrupted = 0;

enum class output { shown, hidden };

// Runs a program in a process group of its own and waits for it, at most
// `limit`; then (or on SIGINT, SIGTERM, SIGHUP) the group is killed. Returns
// its status as a shell gives it, 124 after the time-out, 127 if it cannot
// be started.
int run(const std::vector<std::string> &cmd, const std::vector<std::string> &env_changes,
        std::chrono::seconds limit, output out)
{
    std::vector<std::string> env_store;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &c : env_changes)
            replaced = replaced || c.substr(0, c.find('=')) == name;
        if (!replaced)
            env_store.push_back(entry);
    }
    for (const std::string &c : env_changes)
        if (c.find('=') != std::string::npos)
            env_store.push_back(c);
    std::vector<char *> envp, args;
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store = cmd;
    for (auto &a : arg_store)
        args.push_back(a.data());
    args.push_back(nullptr);
    const int devnull = out == output::hidden ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const pid_t runner = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) {
        say("cannot start " + cmd[0] + ": " + std::strerror(errno));
        if (devnull >= 0)
            ::close(devnull);
        return 127;
    }
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != runner)
            ::_exit(127);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(child, child);
    if (devnull >= 0)
        ::close(devnull);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    const sigset_t set = handled_signals();
    bool killed = false, timed_out = false;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(child, &st, WNOHANG);
        if (r == child) {
            ::kill(-child, SIGKILL); // what it left in its group
            if (timed_out)
                return 124;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (r < 0 && errno != EINTR) {
            say(std::string("lost ") + cmd[0] + ": " + std::strerror(errno));
            return 127;
        }
        if (!killed && (g_interrupted || clock::now() >= deadline)) {
            if (!g_interrupted) {
                timed_out = true;
                say(cmd[0] + " still running after " + std::to_string(limit.count()) + " s: killed");
            }
            ::kill(-child, SIGKILL);
            killed = true;
        }
        timespec ts{0, 50 * 1000 * 1000};
        const int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)
            g_interrupted = sig;
    }
}

struct wine_tools
{
    std::string wine, wineserver;
    std::vector<std::string> env; // for every Wine command
};

// The prefix's server ended and waited for: its device processes go with it.
void end_wineserver(const wine_tools &w)
{
    run({w.wineserver, "-k"}, w.env, std::chrono::seconds(30), output::hidden);
    run({w.wineserver, "-w"}, w.env, std::chrono::seconds(30), output::hidden);
}

// The prefix made once, with the udev bus of winebus switched on.
bool prepare_prefix(const wine_tools &w, const fs::path &prefix)
{
    std::error_code ec;
    if (fs::exists(prefix / ready_marker, ec))
        return true;
    say("making the Wine prefix " + prefix.string());
    fs::create_directories(prefix.parent_path(), ec);
    const auto limit = std::chrono::seconds(180);
    run({w.wine, "wineboot", "-i"}, w.env, limit, output::hidden);
    run({w.wineserver, "-w"}, w.env, limit, output::hidden);
    const int st = run({w.wine, "reg", "add", "HKLM\\System\\CurrentControlSet\\Services\\winebus", "/v",
                        "Enable SDL", "/t", "REG_DWORD", "/d", "0", "/f"},
                       w.env, limit, output::hidden);
    run({w.wineserver, "-w"}, w.env, limit, output::hidden);
    if (st != 0) {
        say("could not set winebus's \"Enable SDL\" in " + prefix.string() + " (status " + std::to_string(st) + ")");
        return false;
    }
    std::ofstream(prefix / ready_marker).put('\n');
    return fs::exists(prefix / ready_marker, ec);
}

// Holds DIR.lock while it lives: one run per prefix at a time.
class prefix_lock
{
public:
    explicit prefix_lock(const fs::path &prefix)
    {
        std::error_code ec;
        fs::create_directories(prefix.parent_path(), ec);
        const std::string path = prefix.string() + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        // Bounded: a run holds it for a few seconds, a first one for the
        // prefix's making too.
        for (int i = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++i) {
            if (errno != EWOULDBLOCK || i >= 600 * 10)
                throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
            if (i == 0)
                say("waiting for another run on " + prefix.string());
            ::usleep(100 * 1000);
        }
    }
    ~prefix_lock() { ::close(fd_); }
    prefix_lock(const prefix_lock &) = delete;
    prefix_lock &operator=(const prefix_lock &) = delete;

private:
    int fd_ = -1;
};

void remove_left_testbed(const fs::path &prefix)
{
    std::ifstream in(prefix / testbed_record);
    std::string left;
    if (!std::getline(in, left))
        return;
    in.close();
    std::error_code ec;
    const fs::path p(left);
    if (p.filename().string().rfind("umockdev.", 0) == 0 && fs::is_directory(p, ec)) {
        fs::remove_all(p, ec);
        say("removed the testbed " + p.string() + " an earlier run left");
    }
    fs::remove(prefix / testbed_record, ec);
}

std::string hex_of(const hid_emu::bytes &b)
{
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

std::string hex4(unsigned v);

// "413d:2101".
std::string ids_of(const device_option &d)
{
    return hex4(d.vid) + ":" + hex4(d.pid);
}

std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

int run_all(const options &o)
{
    const sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    wine_tools w;
    w.wine = find_program({"/usr/lib/wine/wine64", "wine64", "wine"});
    w.wineserver = find_program({"/usr/lib/wine/wineserver", "wineserver"});
    if (w.wine.empty() || w.wineserver.empty()) {
        say("Wine not found (Debian packages wine and wine64)");
        return 125;
    }
    const fs::path prefix(o.prefix);
    const char *debug = std::getenv("WINEDEBUG");
    const char *overrides = std::getenv("WINEDLLOVERRIDES");
    w.env = {"WINEPREFIX=" + prefix.string(), "WINEARCH=win64",
             std::string("WINEDEBUG=") + (debug ? debug : "-all"),
             // No desktop integration, no Mono or Gecko installers.
             std::string("WINEDLLOVERRIDES=") + (overrides ? overrides : "mscoree=;mshtml=;winemenubuilder.exe=")};

    std::unique_ptr<prefix_lock> lock;
    try {
        lock = std::make_unique<prefix_lock>(prefix);
    } catch (const std::exception &e) {
        say(e.what());
        return 125;
    }
    remove_left_testbed(prefix);
    if (!prepare_prefix(w, prefix))
        return 125;
    if (g_interrupted)
        return 128 + g_interrupted;
    end_wineserver(w);

    std::unique_ptr<hid_emu::hidraw_emulator> emu;
    std::vector<device_option> wanted;
    if (!o.no_device) {
        wanted.push_back(o.first);
        wanted.insert(wanted.end(), o.more.begin(), o.more.end());
    }
    std::vector<int> devs;
    try {
        emu = std::make_unique<hid_emu::hidraw_emulator>();
        std::ofstream(prefix / testbed_record) << emu->testbed_dir() << "\n";
        for (const device_option &d : wanted) {
            hid_emu::hidraw_shape shape;
            shape.vid = d.vid;
            shape.pid = d.pid;
            shape.interface_number = d.interface_number;
            shape.refuse_writes = o.refuse_writes;
            devs.push_back(emu->add_device(shape));
        }
    } catch (const std::exception &e) {
        say(std::string("the emulated device could not be set up: ") + e.what());
        return 125;
    }
    for (std::size_t i = 0; i < devs.size(); ++i)
        say("emulated HID device " + ids_of(wanted[i]) + ", interface " + std::to_string(wanted[i].interface_number)
            + ", at " + emu->devnode(devs[i]) + ": 64-byte vendor reports without report IDs"
            + (o.refuse_writes ? ", refusing every write" : ""));
    if (devs.empty())
        say("no emulated HID device: Wine sees an empty bus");

    // umockdev's preload library goes first; the testbed's UMOCKDEV_DIR is
    // in this process's environment already.
    std::vector<std::string> env = w.env;
    const char *pre = std::getenv("LD_PRELOAD");
    env.push_back(std::string("LD_PRELOAD=libumockdev-preload.so.0") + (pre && *pre ? std::string(":") + pre : ""));
    std::vector<std::string> cmd = {w.wine};
    cmd.insert(cmd.end(), o.command.begin(), o.command.end());
    const int status = run(cmd, env, std::chrono::seconds(o.timeout_s), output::shown);
    // The server and winebus's device process end inside the emulation too.
    end_wineserver(w);

    // Each report with the device it reached, in the devices' order.
    std::vector<std::pair<std::string, hid_emu::bytes>> got;
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const std::vector<hid_emu::bytes> received = emu->received(devs[i]);
        const hid_emu::event_list events = emu->events(devs[i]);
        const bool seen = std::find(events.begin(), events.end(), "GRDESC") != events.end();
        const std::string which = devs.size() == 1 ? "" : " " + ids_of(wanted[i]);
        say(seen ? "Wine read the emulated device" + which + "'s report descriptor"
                 : "Wine never opened the emulated device" + which);
        say("the emulated device" + which + " received " + std::to_string(received.size()) + " report"
            + (received.size() == 1 ? "" : "s"));
        for (const hid_emu::bytes &r : received)
            got.emplace_back(devs.size() == 1 ? "" : ids_of(wanted[i]) + " ", r);
    }
    emu.reset();
    std::error_code ec;
    fs::remove(prefix / testbed_record, ec);

    int result = g_interrupted ? 128 + g_interrupted : status;
    if (!o.reports.empty()) {
        std::ofstream out(o.reports, std::ios::trunc);
        for (const auto &r : got)
            out << r.first << hex_of(r.second) << "\n";
        out.close();
        if (!out) {
            say("cannot write " + o.reports);
            if (result == 0)
                result = 125;
        }
    }
    return result;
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
        return run_all(*o);
    } catch (const std::exception &e) {
        say(std::string("error: ") + e.what());
        return 125;
    }
}
