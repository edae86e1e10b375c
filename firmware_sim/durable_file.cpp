/*
 * Writes files so that a finished one appears under its final name in a single rename, reads
 * regular files with a size limit, and locks folders between processes. The writing path is
 * create, write, finish, move_to, then release; dropping the object before release deletes the
 * file, even after the move. Functions report failures as std::error_code and throw none of their
 * own. POSIX and Windows variants sit side by side, and the folder lock has a separate
 * implementation for each.
 */
#include "durable_file.h"

#include <cerrno>
#include <climits>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ufw {

namespace {

// Gives file_error values their texts. A number outside the enum, such as 0, falls through the
// switch to "unknown error".
class file_error_category : public std::error_category
{
public:
    const char *name() const noexcept override { return "ufw file"; }
    std::string message(int e) const override
    {
        switch (static_cast<file_error>(e)) {
        case file_error::not_regular: return "not a regular file";
        case file_error::too_large: return "file too large";
        }
        return "unknown error";
    }
};

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code last_errno()
{
    return std::error_code(errno, std::generic_category());
}

#ifdef _WIN32
// The few Win32 errors a write or rename meets, as the portable conditions
// whose messages read well everywhere; the rest as the system's own.
std::error_code last_win32_error()
{
    const DWORD e = GetLastError();
    switch (e) {
    case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_WRITE_PROTECT: return std::make_error_code(std::errc::read_only_file_system);
    default: return std::error_code(static_cast<int>(e), std::system_category());
    }
}

int sys_close(int fd) { return _close(fd); }
#else
int sys_close(int fd) { return ::close(fd); }
#endif

} // namespace

// Error codes compare their category by address, so one static object serves all of them. With the
// is_error_code_enum specialization in the header, this is what lets a function simply return
// file_error::too_large.
std::error_code make_error_code(file_error e)
{
    static const file_error_category category;
    return std::error_code(static_cast<int>(e), category);
}

owned_file::~owned_file()
{
    remove();
}

std::error_code owned_file::create(const fs::path &path)
{
    // An object reused for a second file first closes and deletes the one it still owns.
    remove();
#ifdef _WIN32
    fd_ = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the open fail if the name exists. Ownership is recorded only after success, so
    // a file made by someone else is never deleted by remove().
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
#endif
    if (fd_ < 0)
        return last_errno();
    path_ = path;
    owned_ = true;
    return {};
}

std::error_code owned_file::write(const void *data, std::size_t len)
{
    if (fd_ < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        // Pieces of at most 1 GiB keep the count within what _write can take and return as an int.
        // 2.5 GiB goes out as 1, 1 and 0.5 GiB, and a short write just continues from where it
        // stopped.
        const std::size_t chunk = len < (std::size_t(1) << 30) ? len : (std::size_t(1) << 30);
#ifdef _WIN32
        const int n = _write(fd_, p, static_cast<unsigned>(chunk));
#else
        const ssize_t n = ::write(fd_, p, chunk);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return last_errno();
        // No progress without an error would otherwise loop for ever.
        if (n == 0)
            return std::make_error_code(std::errc::io_error);
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// Closes the descriptor even when the flush failed, and reports the first error. The file stays
// owned, so after a failure the destructor still deletes it. A second call gets
// bad_file_descriptor.
std::error_code owned_file::finish()
{
    if (fd_ < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
#ifdef _WIN32
    if (_commit(fd_) != 0)
        ec = last_errno();
#else
    if (::fsync(fd_) != 0)
        ec = last_errno();
#endif
    // A close can report a write that failed late (network file systems).
    if (sys_close(fd_) != 0 && !ec)
        ec = last_errno();
    fd_ = -1;
    return ec;
}

std::error_code owned_file::move_to(const fs::path &target)
{
    // Refuses a file that is still open, since its data may not have reached the disk, and one
    // that is no longer owned. The result of finish() is not kept, so the caller has to check it
    // before moving.
    if (fd_ >= 0 || !owned_)
        return std::make_error_code(std::errc::bad_file_descriptor);
    if (const std::error_code ec = replace_file(path_, target))
        return ec;
    // Changed only after a successful rename: on failure the object still owns, and later removes,
    // the file under its old name.
    path_ = target;
    return {};
}

void owned_file::remove()
{
    // Closed before deletion because Windows does not delete a file held open this way. After
    // release() only this part applies.
    if (fd_ >= 0) {
        sys_close(fd_);
        fd_ = -1;
    }
    if (owned_) {
        // Errors are dropped here, as the destructor has nobody to report them to.
        std::error_code ec;
        fs::remove(path_, ec);
        owned_ = false;
    }
}

// Both names must be on the same file system, since neither call copies across. On POSIX the
// rename becomes durable only when the folder entries are flushed, so the target's folder is
// synced, and the source's too if it differs. A failed folder sync is not reported.
std::error_code replace_file(const fs::path &from, const fs::path &to)
{
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_win32_error();
#else
    if (::rename(from.c_str(), to.c_str()) != 0)
        return last_errno();
    sync_folder(to.parent_path());
    if (from.parent_path() != to.parent_path())
        sync_folder(from.parent_path());
#endif
    return {};
}

void sync_folder(const fs::path &folder)
{
#ifndef _WIN32
    // parent_path() of a bare name such as "a.bin" is empty, which means the current folder.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

std::error_code check_writable(const fs::path &path)
{
#ifdef _WIN32
    // Mode 2 asks for write permission, as W_OK does in the POSIX branch.
    if (_waccess(path.c_str(), 2) != 0)
        return last_errno();
#else
    if (::access(path.c_str(), W_OK) != 0)
        return last_errno();
#endif
    return {};
}

std::error_code read_regular_file(const fs::path &path, uint64_t max_size, std::vector<unsigned char> &out)
{
    // The type is looked at before any open: opening a FIFO waits for a
    // writer, and opening a device may act on it.
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted.
    const fs::file_status st = fs::status(path, ec);
    if (ec)
        return ec;
    if (st.type() != fs::file_type::regular)
        return file_error::not_regular;

#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    // Non-blocking in case it was swapped for a FIFO since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#endif
    if (fd < 0)
        return last_errno();
    // Closes the descriptor on every return below, errors included.
    struct closer {
        int fd;
        ~closer() { sys_close(fd); }
    } close_at_end{fd};

#ifdef _WIN32
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0)
        return last_errno();
    if ((info.st_mode & _S_IFMT) != _S_IFREG)
        return file_error::not_regular;
#else
    // Checks the file actually opened, since the path may have come to name another one after the
    // first look.
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return last_errno();
    if (!S_ISREG(info.st_mode))
        return file_error::not_regular;
#endif
    const auto size = static_cast<uint64_t>(info.st_size);
    // The second test matters where size_t is 32 bits: a file of 5 GiB could pass max_size and
    // still not fit into a vector.
    if (size > max_size || size > SIZE_MAX)
        return file_error::too_large;

    // Errors up to here leave out untouched; a read error further down leaves it partly filled.
    // The size is fixed now, so bytes appended to the file later are not read.
    out.assign(static_cast<std::size_t>(size), 0);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = out.size() - done < (std::size_t(1) << 30) ? out.size() - done : (std::size_t(1) << 30);
#ifdef _WIN32
        const int n = _read(fd, out.data() + done, static_cast<unsigned>(want));
#else
        const ssize_t n = ::read(fd, out.data() + done, want);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n < 0)
            return last_errno();
        if (n == 0)
            break; // it shrank since
        done += static_cast<std::size_t>(n);
    }
    // Trims the zero padding if the file got shorter: 100 bytes expected and 60 read leaves 60.
    out.resize(done);
    return {};
}

#ifdef _WIN32
namespace {

// The mutex's name: a hash of the folder's final path, normalized (links and
// substituted drives resolved, each name in the case it is stored in), so
// every spelling of the folder gives the same name. A hash, since object
// names are limited to MAX_PATH characters.
std::error_code folder_lock_name(const fs::path &folder, std::wstring &name)
{
    // Access 0 is enough to ask for the path, full sharing keeps out of the way of other users of
    // the folder, and FILE_FLAG_BACKUP_SEMANTICS is required to open a folder at all.
    const HANDLE dir = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return last_win32_error();
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(dir, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    CloseHandle(dir);
    // The call returns 0 on failure and the size it needs when the buffer is too small; both take
    // the fallback, an absolute path with links left unresolved.
    if (n > 0 && n < path.size()) {
        path.resize(n);
    } else {
        std::error_code ec;
        path = fs::absolute(folder, ec).wstring();
    }
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const wchar_t c : path) {
        // Slashes are hashed as backslashes, so both spellings in the fallback path agree.
        hash = (hash ^ static_cast<uint16_t>(c == L'/' ? L'\\' : c)) * 1099511628211ull;
    }
    wchar_t text[17];
    // Fills 16 hex digits from the right, taking the lowest four bits each time; leading zeros are
    // kept, so the name has a fixed length.
    for (int i = 15; i >= 0; --i, hash >>= 4)
        text[i] = L"0123456789abcdef"[hash & 15];
    text[16] = L'\0';
    name = std::wstring(L"Local\\orv-folder-lock-") + text;
    return {};
}

} // namespace

std::error_code folder_lock::try_lock(const fs::path &folder)
{
    // Gives up a lock already held, even if the attempt below then fails.
    unlock();
    std::wstring name;
    if (const std::error_code ec = folder_lock_name(folder.empty() ? fs::path(".") : folder, name))
        return ec;
    // Opens the existing mutex if another process has made it. Initial ownership is not requested,
    // so the wait below alone decides who holds it.
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr)
        return last_win32_error();
    const DWORD waited = WaitForSingleObject(mutex, 0);
    // Abandoned: its holder ended without releasing it; it is ours now.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        mutex_ = mutex;
        return {};
    }
    // The error is read before CloseHandle, which could replace it.
    const std::error_code ec =
        waited == WAIT_TIMEOUT ? std::make_error_code(std::errc::device_or_resource_busy) : last_win32_error();
    CloseHandle(mutex);
    return ec;
}

void folder_lock::unlock()
{
    if (mutex_ == nullptr)
        return;
    // Closing the handle alone would not give up ownership while the thread lives, so the mutex is
    // released first.
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
}

bool folder_lock::owns_lock() const
{
    return mutex_ != nullptr;
}
#else
std::error_code folder_lock::try_lock(const fs::path &folder)
{
    unlock();
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    // The lock belongs to this particular open of the folder, so a second folder_lock in the same
    // process is refused like one in another process. O_CLOEXEC keeps programs started from here
    // from inheriting it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_errno();
    int rc = 0;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved because close may change errno.
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? std::make_error_code(std::errc::device_or_resource_busy)
                                : std::error_code(e, std::generic_category());
    }
    fd_ = fd;
    return {};
}

void folder_lock::unlock()
{
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // A negative descriptor means no lock, which makes a repeated unlock, or the destructor after
    // one, do nothing.
    fd_ = -1;
}

bool folder_lock::owns_lock() const
{
    return fd_ >= 0;
}
#endif

} // namespace ufw
