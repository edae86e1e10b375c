/*
 * Opens a regular file for appending and sends each line with its newline in one write(). The
 * constructor sets handle_ only once the checks have passed; otherwise it stays -1 and error_ says
 * why.
 */
#include "platform/append_file.h"

#include "file_name.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

QString process_user_name()
{
    std::vector<char> buf(16384);
    struct passwd pw = {};
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        return QString::fromLocal8Bit(found->pw_name);
    // Without a passwd entry the number stands for the name, such as "1000".
    return QString::number(geteuid());
}

append_file::append_file(const QString &path) : path_(path)
{
    // Without waiting: a FIFO would wait for a reader.
    const int fd = ::open(file_name_bytes(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                          0666);
    if (fd < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // A FIFO that has a reader does open, so the opened file itself is checked.
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error_ = QStringLiteral("is not a regular file");
        return;
    }
    handle_ = fd;
}

append_file::~append_file()
{
    if (is_open())
        ::close(static_cast<int>(handle_));
}

bool append_file::append(const QByteArray &line)
{
    const QByteArray whole = line + '\n';
    ssize_t n = -1;
    // An interrupted write returning -1 has written nothing, so repeating it cannot double the
    // line.
    do {
        n = ::write(static_cast<int>(handle_), whole.constData(), static_cast<size_t>(whole.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The rest is not sent: a second write could land after another program's line.
    if (n != whole.size()) {
        error_ = QStringLiteral("only %1 of %2 bytes were written").arg(n).arg(whole.size());
        return false;
    }
    return true;
}
