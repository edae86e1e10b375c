#include "image_file.h"

#include "file_name.h"

#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QIODevice::OpenMode read_mode = QIODevice::ReadOnly | QIODevice::Unbuffered;

// The refusal's text, and its kind into `why`.
QString refused(open_refusal kind, open_refusal *why, const QString &system_words = {})
{
    if (why)
        *why = kind;
    switch (kind) {
    case open_refusal::folder:
        return QStringLiteral("is a folder");
    case open_refusal::not_regular:
        return QStringLiteral("is not a regular file");
    case open_refusal::system:
    case open_refusal::none:
        break;
    }
    return system_words;
}

} // namespace

#ifdef _WIN32

QString open_regular_file(const QString &path, QFile &file, open_refusal *why)
{
    const QString native = QDir::toNativeSeparators(path);
    // The sharing QFile itself asks for.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED && QFileInfo(path).isDir()
                   ? refused(open_refusal::folder, why)
                   : refused(open_refusal::system, why, qt_error_string(static_cast<int>(error)));
    }
    BY_HANDLE_FILE_INFORMATION info;
    QString refusal;
    if (GetFileType(h) != FILE_TYPE_DISK)
        refusal = refused(open_refusal::not_regular, why);
    else if (!GetFileInformationByHandle(h, &info))
        refusal = refused(open_refusal::system, why, qt_error_string(static_cast<int>(GetLastError())));
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        refusal = refused(open_refusal::folder, why);
    if (!refusal.isEmpty()) {
        CloseHandle(h);
        return refusal;
    }
    // The descriptor owns the handle from here on, and the QFile the descriptor.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return refused(open_refusal::system, why, QStringLiteral("cannot make a descriptor of the handle"));
    }
    if (!file.open(fd, read_mode, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        return refused(open_refusal::system, why, file.errorString());
    }
    return refused(open_refusal::none, why);
}

#else

QString open_regular_file(const QString &path, QFile &file, open_refusal *why)
{
    // Non-blocking: a FIFO opens at once instead of waiting for a writer.
    const int fd = ::open(file_name_bytes(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refused(open_refusal::system, why, qt_error_string(errno));
    struct stat info;
    QString refusal;
    if (::fstat(fd, &info) != 0)
        refusal = refused(open_refusal::system, why, qt_error_string(errno));
    else if (S_ISDIR(info.st_mode))
        refusal = refused(open_refusal::folder, why);
    else if (!S_ISREG(info.st_mode))
        refusal = refused(open_refusal::not_regular, why);
    // A regular file's reads never wait; blocking again all the same, so the
    // descriptor behaves as any QFile's.
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refusal = refused(open_refusal::system, why, qt_error_string(errno));
    if (!refusal.isEmpty()) {
        ::close(fd);
        return refusal;
    }
    if (!file.open(fd, read_mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused(open_refusal::system, why, file.errorString());
    }
    return refused(open_refusal::none, why);
}

#endif
