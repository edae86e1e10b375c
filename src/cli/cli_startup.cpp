#include "cli_output.h"

#include <QCoreApplication>

#include <cstdio>

#include "file_name.h"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

bool stdout_closed = false;

} // namespace

bool stdout_was_closed()
{
    return stdout_closed;
}

#ifdef _WIN32

void prepare_cli_process()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

QStringList cli_arguments(int, char *[])
{
    // Windows hands the command line over as UTF-16; Qt reads it so.
    return QCoreApplication::arguments().mid(1);
}

#else

void prepare_cli_process()
{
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
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

QStringList cli_arguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << file_name_from_bytes(QByteArray(argv[i]));
    return args;
}

#endif
