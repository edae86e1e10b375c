#pragma once

// Files that reach their final name only whole: each is written under a name
// of its own, flushed to the disk and then renamed over the old one, so a
// crash or power cut leaves the old content or the new one, never a part.
// Used by the stand-in library and ufw_pack; POSIX and Windows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ufw {

// Errors of our own beside the system's (std::error_code, message() says
// what happened).
enum class file_error { not_regular = 1, too_large };
std::error_code make_error_code(file_error e);

// A file made by this process. It is removed again when the object goes
// away, unless release() gave it up.
class owned_file
{
public:
    owned_file() = default;
    owned_file(const owned_file &) = delete;
    owned_file &operator=(const owned_file &) = delete;
    ~owned_file();

    // Makes `path`, which must not exist yet: whatever stands there is
    // never opened, let alone truncated.
    std::error_code create(const std::filesystem::path &path);
    std::error_code write(const void *data, std::size_t len);
    // Flushes what was written to the disk and closes the file.
    std::error_code finish();
    // Renames the finished file to `target` in one step, replacing a file
    // there; the object goes on owning it under the new name.
    std::error_code move_to(const std::filesystem::path &target);
    // The file stays where it is.
    void release() { owned_ = false; }
    // Closes and removes the file now (as the destructor would).
    void remove();

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool owned_ = false;
};

// Renames `from` to `to` in one step, replacing a file at `to` (never a
// folder), and flushes the change to the disk.
std::error_code replace_file(const std::filesystem::path &from, const std::filesystem::path &to);

// Flushes a folder's entries (files made, renamed or removed in it) to the
// disk. Best effort: some file systems refuse, and Windows has no need.
void sync_folder(const std::filesystem::path &folder);

// Whether this process may write the existing file at `path`, by the system's
// own rules (mode, read-only attribute, read-only mount, immutable file).
std::error_code check_writable(const std::filesystem::path &path);

// Reads the whole regular file at `path`. Anything else (a folder, a FIFO, a
// device) is refused with file_error::not_regular, without an open that
// could wait; a file above `max_size` bytes with file_error::too_large.
std::error_code read_regular_file(const std::filesystem::path &path, uint64_t max_size,
                                  std::vector<unsigned char> &out);

// A lock on a folder that every process taking it through this class sees:
// on Linux (POSIX) flock() on the folder itself, on Windows a named mutex
// named after the folder's full final path (Local\ namespace). Nothing is
// written into the folder. The lock goes with the object, or with the
// process however it ends (a crash, a kill), so a dead holder never keeps
// it. On Windows the thread that took it must release it, and that thread
// may take it again (a mutex is recursive): keep a lock of the process's own
// in front of it.
class folder_lock
{
public:
    folder_lock() = default;
    folder_lock(const folder_lock &) = delete;
    folder_lock &operator=(const folder_lock &) = delete;
    ~folder_lock() { unlock(); }

    // Takes the lock on `folder` if no one holds it, without waiting.
    // Returns std::errc::device_or_resource_busy when someone does, the
    // system's error when the folder cannot be opened
    // (no_such_file_or_directory when it is gone).
    std::error_code try_lock(const std::filesystem::path &folder);
    void unlock();
    bool owns_lock() const;

private:
#ifdef _WIN32
    void *mutex_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace ufw

namespace std {
template <> struct is_error_code_enum<ufw::file_error> : true_type {};
} // namespace std
