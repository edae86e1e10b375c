#include "platform/append_file.h"

#include <QDir>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/system_error.h"

QString process_user_name()
{
    wchar_t name[256] = {};
    DWORD size = 256;
    if (GetUserNameW(name, &size) && size > 0)
        return QString::fromWCharArray(name, static_cast<int>(size) - 1);
    return qEnvironmentVariable("USERNAME");
}

append_file::append_file(const QString &path) : path_(path)
{
    // Append access alone: every write goes to the end of the file, as one.
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                 FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = system_error_text(GetLastError()).trimmed();
        return;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error_ = QStringLiteral("is not a regular file");
        return;
    }
    handle_ = reinterpret_cast<qintptr>(h);
}

append_file::~append_file()
{
    if (is_open())
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool append_file::append(const QByteArray &line)
{
    const QByteArray whole = line + '\n';
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), whole.constData(), static_cast<DWORD>(whole.size()), &written,
                   nullptr)) {
        error_ = system_error_text(GetLastError()).trimmed();
        return false;
    }
    if (written != static_cast<DWORD>(whole.size())) {
        error_ = QStringLiteral("only %1 of %2 bytes were written").arg(written).arg(whole.size());
        return false;
    }
    return true;
}
