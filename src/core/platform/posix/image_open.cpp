#include "platform/image_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_name.h"

open_refusal open_regular(const QString &path, QFile &file, QString &system_words)
{
    // Non-blocking: a FIFO opens at once instead of waiting for a writer.
    const int fd = ::open(file_name_bytes(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        system_words = qt_error_string(errno);
        return open_refusal::system;
    }
    struct stat info;
    open_refusal refusal = open_refusal::none;
    if (::fstat(fd, &info) != 0) {
        system_words = qt_error_string(errno);
        refusal = open_refusal::system;
    } else if (S_ISDIR(info.st_mode)) {
        refusal = open_refusal::folder;
    } else if (!S_ISREG(info.st_mode)) {
        refusal = open_refusal::not_regular;
    } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // A regular file's reads never wait; blocking again all the same, so
        // the descriptor behaves as any QFile's.
        system_words = qt_error_string(errno);
        refusal = open_refusal::system;
    }
    if (refusal != open_refusal::none) {
        ::close(fd);
        return refusal;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        system_words = file.errorString();
        return open_refusal::system;
    }
    return open_refusal::none;
}
