#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "diag.h"
#include "file_name.h"

namespace {

constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t held_signal = 0;

extern "C" void hold_signal(int sig)
{
    held_signal = sig;
    // Only async-signal-safe calls here: writes of the prepared line, after
    // the end of a redrawn progress line. A closed standard error fails the
    // write (EPIPE, SIGPIPE being ignored during the call), and nothing else.
    static const char end[] = "\n";
    ssize_t a = 0;
    if (diag_redraw_open != 0) {
        diag_redraw_open = 0;
        a = write(STDERR_FILENO, end, 1);
    }
    const ssize_t b = write(STDERR_FILENO, held_interrupt_notice, sizeof held_interrupt_notice - 1);
    const ssize_t c = write(STDERR_FILENO, end, 1);
    (void)a;
    (void)b;
    (void)c;
}

} // namespace

struct upgrade_console_guard::saved_state
{
    struct sigaction before[sizeof held_signals / sizeof held_signals[0]];
    bool replaced[sizeof held_signals / sizeof held_signals[0]] = {};
    struct sigaction pipe_before;
};

bool console_write_line(std::FILE *, const QString &)
{
    return false;
}

bool console_write_text(std::FILE *, const QString &)
{
    return false;
}

bool stream_is_terminal(std::FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}

console_kind current_console()
{
    return isatty(STDIN_FILENO) == 1 || isatty(STDERR_FILENO) == 1 ? console_kind::terminal : console_kind::none;
}

int take_held_interrupt()
{
    const int sig = held_signal;
    held_signal = 0;
    return sig;
}

void reraise_interrupt(int held)
{
    if (held == 0)
        return;
    std::signal(held, SIG_DFL);
    std::raise(held);
}

bool prepare_console_streams()
{
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, since those below are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd)
            ::close(null);
        if (fd == STDOUT_FILENO)
            stdout_closed = true;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return stdout_closed;
}

QStringList program_arguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << file_name_from_bytes(QByteArray(argv[i]));
    return args;
}

QString environment_file_name(const char *name)
{
    return file_name_from_bytes(qgetenv(name));
}

void prepare_windows_process() {}

bool attach_parent_console()
{
    return false;
}

bool show_exit_message(const QString &, const QString &)
{
    return false;
}

upgrade_console_guard::upgrade_console_guard() : saved_(std::make_unique<saved_state>())
{
    held_signal = 0;
    struct sigaction hold = {};
    hold.sa_handler = hold_signal;
    sigemptyset(&hold.sa_mask);
    for (int sig : held_signals)
        sigaddset(&hold.sa_mask, sig);
    hold.sa_flags = SA_RESTART;
    // A signal the program was started with ignored (nohup, a background
    // job without job control) stays ignored: it is no interrupt.
    for (std::size_t i = 0; i < sizeof held_signals / sizeof held_signals[0]; ++i) {
        if (sigaction(held_signals[i], nullptr, &saved_->before[i]) != 0 || saved_->before[i].sa_handler == SIG_IGN)
            continue;
        saved_->replaced[i] = sigaction(held_signals[i], &hold, nullptr) == 0;
    }
    // A closed pipe or terminal at standard output or error ends no upgrade
    // half-way: the write fails and the line is dropped.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_->pipe_before);
}

upgrade_console_guard::~upgrade_console_guard()
{
    sigaction(SIGPIPE, &saved_->pipe_before, nullptr);
    for (std::size_t i = 0; i < sizeof held_signals / sizeof held_signals[0]; ++i)
        if (saved_->replaced[i])
            sigaction(held_signals[i], &saved_->before[i], nullptr);
}

