#include "platform/file_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <sddl.h>

#include <string>

#include "platform/system_error.h"

using namespace lock_words;

QString system_lock_folder()
{
    // The folder of all users' application data; Windows sets both.
    for (const char *var : {"ProgramData", "ALLUSERSPROFILE"}) {
        const QString f = qEnvironmentVariable(var);
        if (!f.isEmpty())
            return QDir::fromNativeSeparators(f);
    }
    return QString();
}

namespace {

// Up to this much of a lock file is read for its holder's name.
constexpr DWORD content_limit = 512;

std::wstring wide(const QString &s)
{
    return s.toStdWString();
}

QString user_name()
{
    wchar_t name[257] = {};
    DWORD size = 257;
    if (GetUserNameW(name, &size))
        return QString::fromWCharArray(name);
    return qEnvironmentVariable("USERNAME");
}

// What the lock file says while this process holds it.
QByteArray holder_content()
{
    auto line = [](const QString &text) {
        QByteArray bytes = text.toUtf8();
        bytes.replace('\n', ' ');
        return bytes + '\n';
    };
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n' + line(QCoreApplication::applicationName())
           + line(QSysInfo::machineHostName()) + line(user_name());
}

QByteArray read_content(HANDLE h)
{
    QByteArray content(int(content_limit), '\0');
    OVERLAPPED from = {};
    DWORD got = 0;
    if (!ReadFile(h, content.data(), content_limit, &got, &from))
        got = 0;
    content.resize(int(got));
    return content;
}

// The holder its file names; none when it names no process that runs (the
// name of one that let go, or a file a holder could not write).
lock_holder holder_of(const QByteArray &content)
{
    const QList<QByteArray> lines = content.split('\n');
    bool ok = false;
    const qint64 pid = lines.size() >= 3 ? lines[0].toLongLong(&ok) : 0;
    if (!ok || pid <= 0)
        return {};
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (process != nullptr)
        CloseHandle(process);
    else if (GetLastError() == ERROR_INVALID_PARAMETER)
        return {}; // no such process
    lock_holder h;
    h.pid = pid;
    h.program = QString::fromUtf8(lines[1]).trimmed();
    h.host = QString::fromUtf8(lines[2]).trimmed();
    if (lines.size() >= 4)
        h.user = QString::fromUtf8(lines[3]).trimmed();
    return h;
}

// The byte locked: far beyond the content, which others read while it is held.
OVERLAPPED lock_range()
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1;
    return at;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y)
           && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh
           && x.nFileIndexLow == y.nFileIndexLow;
}

// Whether the file open as `h` is still the one at `name`.
bool still_at(HANDLE h, const std::wstring &name)
{
    const HANDLE now = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    if (now == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file(h, now);
    CloseHandle(now);
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending)
        return false;
    return same;
}

// Opens the lock file at `name`, open to every other opener so that a
// refused instance can read who holds it; a link is opened itself, not what
// it points to. An existing file for reading and writing, else for reading
// (LockFileEx needs either; the holder's name is then not written); else,
// when `create`, a new one that every user may read and write but not
// remove.
HANDLE open_lock_file(const std::wstring &name, bool create, bool &writable, DWORD &error)
{
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    for (int round = 0; round < 2; ++round) {
        writable = true;
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, flags, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
            writable = false;
            h = CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
            error = GetLastError();
        }
        if (h != INVALID_HANDLE_VALUE || error != ERROR_FILE_NOT_FOUND || !create)
            return h;
        writable = true;
        // Everyone may read and write it (the holder's name), nobody else
        // remove it or change who may.
        PSECURITY_DESCRIPTOR sd = nullptr;
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FRFW;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                 SDDL_REVISION_1, &sd, nullptr))
            sa.lpSecurityDescriptor = sd;
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, &sa, CREATE_NEW, flags, nullptr);
        error = GetLastError();
        if (sd != nullptr)
            LocalFree(sd);
        if (h != INVALID_HANDLE_VALUE || error != ERROR_FILE_EXISTS)
            return h;
    }
    return INVALID_HANDLE_VALUE;
}

// Why the lock's path could not be opened: what stands there instead of a
// file, or the system's reason.
QString open_refusal(DWORD error, const std::wstring &name, const QString &where, const QString &folder)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return not_a_file(where, standing::link);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return not_a_file(where, standing::folder);
    if (error == ERROR_ACCESS_DENIED)
        return attributes == INVALID_FILE_ATTRIBUTES
                   ? cannot_make_here(where, folder)
                   : QStringLiteral("cannot open the lock %1: permission denied: an administrator may remove it")
                         .arg(where);
    return cannot_make(where, system_error_text(error));
}

// Why an opened file is no lock file, or empty.
QString handle_refusal(HANDLE h, const QString &where)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return not_a_file(where, standing::other);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return not_a_file(where, standing::link);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return not_a_file(where, standing::folder);
    return QString();
}

QString folder_refusal(const QString &folder)
{
    if (folder.isEmpty())
        return QStringLiteral("there is no folder for the machine's lock: neither %ProgramData% nor %ALLUSERSPROFILE% "
                              "is set; set ORV_LOCK_DIR to a folder that every user of the tool shares");
    const DWORD attributes = GetFileAttributesW(wide(native(folder)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return folder_missing(folder);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("the lock folder %1 is not a folder").arg(native(folder));
    return QString();
}

} // namespace

file_lock_taken take_file_lock(const QString &file, const std::function<void()> &between_open_and_lock)
{
    file_lock_taken t;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    t.refusal = folder_refusal(file.isEmpty() ? QString() : dir);
    if (!t.refusal.isEmpty())
        return t;
    const std::wstring name = wide(where);
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        const bool last = attempt == lock_attempts - 1;
        if (attempt > 0)
            Sleep(10);
        bool writable = false;
        DWORD error = 0;
        const HANDLE h = open_lock_file(name, true, writable, error);
        if (h == INVALID_HANDLE_VALUE) {
            // A file opened without sharing (a scanner, for a moment), or one
            // whose removal is pending (refused as ERROR_ACCESS_DENIED): tried
            // again.
            if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && !last)
                continue;
            t.refusal = open_refusal(error, name, where, dir);
            return t;
        }
        if (const QString r = handle_refusal(h, where); !r.isEmpty()) {
            CloseHandle(h);
            t.refusal = r;
            return t;
        }
        if (between_open_and_lock)
            between_open_and_lock();
        OVERLAPPED at = lock_range();
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            error = GetLastError();
            if (error == ERROR_LOCK_VIOLATION && !last) {
                CloseHandle(h);
                continue;
            }
            if (error == ERROR_LOCK_VIOLATION) {
                t.what = file_lock_taken::state::busy;
                t.holder = holder_of(read_content(h));
                t.refusal = held_by(t.holder, where);
            } else {
                t.refusal = cannot_make(where, system_error_text(error));
            }
            CloseHandle(h);
            return t;
        }
        // The lock is on the file at the path, not on one removed or
        // renamed between this open and this lock.
        if (!still_at(h, name)) {
            at = lock_range();
            UnlockFileEx(h, 0, 1, 0, &at);
            CloseHandle(h);
            continue;
        }
        // Whatever the file held before goes; a failed write leaves the lock
        // held all the same.
        if (writable) {
            const QByteArray content = holder_content();
            LARGE_INTEGER start = {};
            DWORD written = 0;
            if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && SetEndOfFile(h))
                WriteFile(h, content.constData(), DWORD(content.size()), &written, nullptr);
        }
        t.file = reinterpret_cast<qintptr>(h);
        t.writable = writable;
        t.what = file_lock_taken::state::held;
        return t;
    }
    return lock_given_up(where);
}

void release_file_lock(const file_lock_taken &lock)
{
    if (lock.what != file_lock_taken::state::held)
        return;
    const auto h = reinterpret_cast<HANDLE>(lock.file);
    // The name goes while the lock is still held, so that it never names a
    // process that let go; the file stays for the next holder.
    if (lock.writable) {
        LARGE_INTEGER start = {};
        if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
            SetEndOfFile(h);
    }
    OVERLAPPED at = lock_range();
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
}

file_lock_report look_at_file_lock(const QString &file)
{
    file_lock_report r;
    const QString where = native(file);
    const QString dir = QFileInfo(file).path();
    r.what = file_lock_report::state::unusable;
    r.text = folder_refusal(file.isEmpty() ? QString() : dir);
    if (!r.text.isEmpty())
        return r;
    const std::wstring name = wide(where);
    bool writable = false;
    DWORD error = 0;
    const HANDLE h = open_lock_file(name, false, writable, error);
    if (h == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND) {
            r.what = file_lock_report::state::free;
            r.text.clear();
            return r;
        }
        r.exists = error != ERROR_PATH_NOT_FOUND;
        r.text = open_refusal(error, name, where, dir);
        return r;
    }
    r.exists = true;
    r.text = handle_refusal(h, where);
    if (r.text.isEmpty()) {
        // A shared lock for a moment: an upgrade that starts meanwhile tries
        // again (see lock_attempts).
        OVERLAPPED at = lock_range();
        if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            at = lock_range();
            UnlockFileEx(h, 0, 1, 0, &at);
            r.what = file_lock_report::state::free;
        } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
            r.what = file_lock_report::state::busy;
            r.holder = holder_of(read_content(h));
            r.text = held_by(r.holder, where);
        } else {
            r.text = cannot_make(where, system_error_text(GetLastError()));
        }
    }
    CloseHandle(h);
    return r;
}

