/*
 * Opens a path for reading through CreateFileW and hands it to the caller's QFile only once the
 * open handle has proved to be a disk file and no folder. The checks look at the handle, not at
 * the path again, so what was checked is what gets read. Ownership moves from handle to descriptor
 * to QFile, and each failure closes whichever holds it at that point.
 */
#include "platform/image_open.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

open_refusal open_regular(const QString &path, QFile &file, QString &system_words)
{
    const QString native = QDir::toNativeSeparators(path);
    // The sharing QFile itself asks for.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // CreateFileW without FILE_FLAG_BACKUP_SEMANTICS answers a folder with "access denied", so
        // only this code is worth a second look at the path.
        if (error == ERROR_ACCESS_DENIED && QFileInfo(path).isDir())
            return open_refusal::folder;
        system_words = qt_error_string(static_cast<int>(error));
        return open_refusal::system;
    }
    BY_HANDLE_FILE_INFORMATION info;
    open_refusal refusal = open_refusal::none;
    // Pipes and character devices such as NUL stop here.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        refusal = open_refusal::not_regular;
    } else if (!GetFileInformationByHandle(h, &info)) {
        system_words = qt_error_string(static_cast<int>(GetLastError()));
        refusal = open_refusal::system;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        refusal = open_refusal::folder;
    }
    if (refusal != open_refusal::none) {
        CloseHandle(h);
        return refusal;
    }
    // The descriptor owns the handle from here on, and the QFile the descriptor.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        // A failed _open_osfhandle leaves the handle with us.
        CloseHandle(h);
        system_words = QStringLiteral("cannot make a descriptor of the handle");
        return open_refusal::system;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        // Closes the handle too; a CloseHandle as well would close it twice.
        _close(fd);
        system_words = file.errorString();
        return open_refusal::system;
    }
    return open_refusal::none;
}
