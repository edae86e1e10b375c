// Stand-in for the vendor's firmware library. Images follow ufw_format.h; a
// drive letter X is the folder drives/X/ under the working directory.

#include "orv_firmware_upgrade.h"
#include "durable_file.h"
#include "ufw_format.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct loaded_image {
    std::vector<unsigned char> bytes; // the whole image as loaded
    ufw::image_header header;
    uint16_t crc16 = 0; // over the whole image
};

// The last image loaded. Calls take a snapshot under the lock, so a load on
// one thread never pulls the image from under an upgrade on another.
std::mutex image_mutex;
std::shared_ptr<const loaded_image> current_image;

std::shared_ptr<const loaded_image> snapshot()
{
    std::lock_guard<std::mutex> lock(image_mutex);
    return current_image;
}

// Devices restarting after an upgrade (restart_ms), by drive letter: until
// when their drive answers no query. Only this process sees it.
std::mutex restart_mutex;
std::map<char, std::chrono::steady_clock::time_point> restarting_until;

void start_restart(char drv, unsigned ms)
{
    std::lock_guard<std::mutex> lock(restart_mutex);
    restarting_until[drv] = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool restarting(char drv)
{
    std::lock_guard<std::mutex> lock(restart_mutex);
    const auto it = restarting_until.find(drv);
    return it != restarting_until.end() && std::chrono::steady_clock::now() < it->second;
}

int image_error_code(ufw::image_error e)
{
    switch (e) {
    case ufw::image_error::none: return ORV_OK;
    case ufw::image_error::too_short: return ORV_E_IMAGE_SHORT;
    case ufw::image_error::bad_magic: return ORV_E_BAD_MAGIC;
    case ufw::image_error::bad_version: return ORV_E_BAD_VERSION;
    case ufw::image_error::bad_identity: return ORV_E_BAD_IDENTITY;
    case ufw::image_error::truncated: return ORV_E_TRUNCATED;
    case ufw::image_error::trailing: return ORV_E_TRAILING;
    case ufw::image_error::checksum: return ORV_E_CHECKSUM;
    }
    return ORV_E_INTERNAL;
}

// Copies an identity into a caller's buffer, NUL-filling the rest. An
// identity exactly as long as the buffer is written without a NUL.
void put_identity(const std::string &id, char *buf, uint32_t size)
{
    std::memcpy(buf, id.data(), id.size());
    std::memset(buf + id.size(), 0, size - id.size());
}

int put_identities(const std::string &pid_text, char *pid, uint32_t pid_size, const std::string &vid_text,
                   char *vid, uint32_t vid_size)
{
    if (pid == nullptr || vid == nullptr)
        return ORV_E_NULL_ARG;
    // Both are checked before either is written: never a cut identity.
    if (pid_text.size() > pid_size || vid_text.size() > vid_size)
        return ORV_E_BUFFER_SMALL;
    put_identity(pid_text, pid, pid_size);
    put_identity(vid_text, vid, vid_size);
    return ORV_OK;
}

bool drive_folder(char drv, fs::path &out)
{
    if (drv < 'A' || drv > 'Z')
        return false;
    out = fs::path("drives") / std::string(1, drv);
    return true;
}

// A drive is held by an upgrade for its whole length: first this process's
// lock of the drive letter, then the lock on the drive folder that every
// process shares (ufw::folder_lock). Neither is waited for: a second upgrade
// of a drive is refused at once, in this process or another. A query takes
// neither: it changes nothing, so it touches no file of an upgrade still
// running.
std::mutex drive_locks['Z' - 'A' + 1];

std::mutex &drive_lock(char drv)
{
    return drive_locks[drv - 'A'];
}

class drive_hold
{
public:
    // Tries to take the drive; ORV_OK when taken.
    int take(char drv, const fs::path &folder)
    {
        local_ = std::unique_lock<std::mutex>(drive_lock(drv), std::try_to_lock);
        if (!local_.owns_lock())
            return ORV_E_DRIVE_BUSY;
        const std::error_code ec = shared_.try_lock(folder);
        if (!ec)
            return ORV_OK;
        local_.unlock();
        if (ec == std::errc::device_or_resource_busy)
            return ORV_E_DRIVE_BUSY;
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return ORV_E_NO_DEVICE;
        return ORV_E_INTERNAL;
    }

private:
    // Declared in this order, so the shared lock goes first.
    std::unique_lock<std::mutex> local_;
    ufw::folder_lock shared_;
};

fs::path with_suffix(const fs::path &file, const char *suffix)
{
    fs::path p = file;
    p += suffix;
    return p;
}

bool is_plain_file(const fs::path &p)
{
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Reads and parses a device description.
int read_description(const fs::path &file, ufw::device_desc &desc)
{
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found)
        return ORV_E_NO_DESCRIPTION;
    if (ec || st.type() != fs::file_type::regular)
        return ORV_E_DESC_UNREADABLE;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return ORV_E_DESC_UNREADABLE;
    std::string text(ufw::max_device_file_size + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        return ORV_E_DESC_UNREADABLE;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > ufw::max_device_file_size)
        return ORV_E_DESC_MALFORMED;
    if (!ufw::parse_device_desc(text, desc).empty())
        return ORV_E_DESC_MALFORMED;
    return ORV_OK;
}

// The names an upgrade writes its files under before they are whole.
std::vector<fs::path> temp_names(const fs::path &folder)
{
    return {with_suffix(folder / ufw::firmware_file, ufw::temp_suffix),
            with_suffix(folder / ufw::device_file, ufw::temp_suffix)};
}

// Puts a drive folder in order after an upgrade that ended early (a crash, a
// power cut, a killed process). One that got as far as its commit, a whole
// device.ini.new, is finished; whatever else it left is removed, so a
// half-written file is never taken for firmware. Only the upgrade's own
// names are touched: under the staged names only regular files; under the
// temporary names whatever stands there, since an upgrade cannot write its
// file past it: a link (dangling or not) itself, never what it points to,
// and a folder only when empty. A folder that holds anything is none of
// this library's (it makes no folders) and stays with what it holds. Returns
// false when a committed upgrade cannot be finished.
bool settle(const fs::path &folder)
{
    const fs::path firmware = folder / ufw::firmware_file;
    const fs::path device = folder / ufw::device_file;
    const fs::path record = with_suffix(device, ufw::staged_suffix);
    const fs::path staged_firmware = with_suffix(firmware, ufw::staged_suffix);
    if (is_plain_file(record)) {
        ufw::device_desc committed;
        const int rc = read_description(record, committed);
        if (rc == ORV_E_DESC_UNREADABLE)
            return false;
        // This library renames only whole records into place, so one that
        // does not parse is no commit of ours: it goes with the rest.
        if (rc == ORV_OK) {
            if (is_plain_file(staged_firmware) && ufw::replace_file(staged_firmware, firmware))
                return false;
            if (ufw::replace_file(record, device))
                return false;
        }
    }
    for (const fs::path &p : {record, staged_firmware}) {
        std::error_code ec;
        if (is_plain_file(p))
            fs::remove(p, ec);
    }
    // remove() takes the entry itself (a link, not its target) and a folder
    // only when it is empty.
    for (const fs::path &p : temp_names(folder)) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    return true;
}

// Checks the drive folder, settles it first (the caller holds the drive's
// lock) and reads its description. ORV_E_REPLACE_FAILED when a committed
// upgrade cannot be finished.
int settle_and_read(const fs::path &folder, ufw::device_desc &desc)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return ORV_E_NO_DEVICE;
    if (!settle(folder))
        return ORV_E_REPLACE_FAILED;
    return read_description(folder / ufw::device_file, desc);
}

// The device as a query sees it, changing nothing in its folder: an upgrade
// that got as far as its commit (a whole device.ini.new) is the new device,
// finished or not; whatever else an upgrade left is no firmware, and stays
// for the next upgrade to tidy up. ORV_E_DESC_UNREADABLE for a commit that
// cannot be read.
int read_as_it_stands(const fs::path &folder, ufw::device_desc &desc)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return ORV_E_NO_DEVICE;
    const fs::path record = with_suffix(folder / ufw::device_file, ufw::staged_suffix);
    if (is_plain_file(record)) {
        const int rc = read_description(record, desc);
        // One that does not parse is no commit of ours; one renamed into
        // place meanwhile is read there.
        if (rc == ORV_OK || rc == ORV_E_DESC_UNREADABLE)
            return rc;
    }
    return read_description(folder / ufw::device_file, desc);
}

// Test hook: ORV_SIM_EXIT_AT=<step> ends the process at once at that step of
// an upgrade, the way a crash would (no destructor runs, nothing more is
// written), so a test can look at what each step leaves behind.
constexpr int exit_at_status = 86;

void exit_point(const char *step)
{
    const char *at = std::getenv("ORV_SIM_EXIT_AT");
    if (at != nullptr && std::strcmp(at, step) == 0)
        std::_Exit(exit_at_status);
}

int erase_all(const fs::path &folder)
{
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != ufw::device_file)
            doomed.push_back(it->path());
    }
    if (ec)
        return ORV_E_ERASE_FAILED;
    for (const fs::path &p : doomed) {
        fs::remove_all(p, ec);
        if (ec)
            return ORV_E_ERASE_FAILED;
    }
    return ORV_OK;
}

int upgrade(char drv, bool erase_all_flash, bool reset, ORV_progress_cb progress)
{
    fs::path folder;
    if (!drive_folder(drv, folder))
        return ORV_E_BAD_DRIVE;
    const std::shared_ptr<const loaded_image> image = snapshot();
    if (!image)
        return ORV_E_NO_IMAGE;
    {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            return ORV_E_NO_DEVICE;
    }
    // Held to the end; refused while another upgrade of the drive runs.
    drive_hold hold;
    if (const int rc = hold.take(drv, folder); rc != ORV_OK)
        return rc;
    ufw::device_desc desc;
    if (const int rc = settle_and_read(folder, desc); rc != ORV_OK)
        return rc;
    if (desc.chip != image->header.chip)
        return ORV_E_CHIP_MISMATCH;
    if (erase_all_flash) {
        if (const int rc = erase_all(folder); rc != ORV_OK)
            return rc;
    }

    const auto report = [progress](uint32_t percent) {
        if (progress != nullptr)
            progress(percent);
    };
    const std::chrono::milliseconds step_delay(desc.write_delay_ms.value_or(0));
    const fs::path firmware_path = folder / ufw::firmware_file;
    const fs::path device_path = folder / ufw::device_file;

    // Removed again on every way out before the commit.
    ufw::owned_file firmware;
    if (firmware.create(with_suffix(firmware_path, ufw::temp_suffix)))
        return ORV_E_WRITE_FAILED;
    report(0);
    // The payload goes out in 100 steps, one percent each; 100 itself is
    // reported only once the new firmware is in place.
    const unsigned char *payload = image->bytes.data() + ufw::header_size;
    const std::size_t total = image->header.payload_len;
    std::size_t done = 0;
    for (uint32_t step = 1; step <= 100; ++step) {
        const std::size_t upto = static_cast<std::size_t>(uint64_t(total) * step / 100);
        if (firmware.write(payload + done, upto - done))
            return ORV_E_WRITE_FAILED;
        done = upto;
        if (step == 50)
            exit_point("writing");
        if (step_delay.count() > 0)
            std::this_thread::sleep_for(step_delay);
        if (step < 100)
            report(step);
    }
    if (firmware.finish())
        return ORV_E_WRITE_FAILED;

    if (!reset) {
        // Only the firmware changes: its rename is the commit.
        if (firmware.move_to(firmware_path))
            return ORV_E_REPLACE_FAILED;
        firmware.release();
        report(100);
        return ORV_OK;
    }

    // After a reset the device runs the new firmware and reports its id,
    // unless it is one that keeps its old one.
    if (desc.keeps_firmware_id.value_or(0) == 0)
        desc.firmware = image->header.firmware;
    const std::string text = ufw::format_device_desc(desc);
    ufw::owned_file description;
    if (description.create(with_suffix(device_path, ufw::temp_suffix)) ||
        description.write(text.data(), text.size()) || description.finish())
        return ORV_E_WRITE_FAILED;
    exit_point("written");
    if (firmware.move_to(with_suffix(firmware_path, ufw::staged_suffix)))
        return ORV_E_REPLACE_FAILED;
    exit_point("staged");
    // The commit, in one rename: from here on the device is the new one,
    // even if what follows is cut short (settle() finishes it).
    if (description.move_to(with_suffix(device_path, ufw::staged_suffix)))
        return ORV_E_REPLACE_FAILED;
    firmware.release();
    description.release();
    exit_point("committed");
    if (ufw::replace_file(firmware.path(), firmware_path))
        return ORV_E_REPLACE_FAILED;
    exit_point("replaced");
    if (ufw::replace_file(description.path(), device_path))
        return ORV_E_REPLACE_FAILED;
    report(100);
    if (desc.restart_ms.value_or(0) > 0)
        start_restart(drv, *desc.restart_ms);
    return ORV_OK;
}

// No exception may cross the C boundary.
template <typename F> int guarded(F &&f) noexcept
{
    try {
        return f();
    } catch (...) {
        return ORV_E_INTERNAL;
    }
}

} // namespace

extern "C" {

ORV_API int ORV_loadUfwData(const char *data, uint32_t len)
{
    std::lock_guard<std::mutex> lock(image_mutex);
    // A failed load leaves no image loaded.
    current_image.reset();
    if (data == nullptr && len != 0)
        return ORV_E_NULL_ARG;
    return guarded([&] {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data);
        ufw::image_header header;
        if (const int rc = image_error_code(ufw::parse_image(bytes, len, header)); rc != ORV_OK)
            return rc;
        auto image = std::make_shared<loaded_image>();
        image->bytes.assign(bytes, bytes + len);
        image->header = std::move(header);
        image->crc16 = ufw::crc16_ccitt_false(bytes, len);
        current_image = std::move(image);
        return int(ORV_OK);
    });
}

ORV_API int ORV_getUfwCrc(uint16_t *pu16Crc, uint32_t *pu32Crc)
{
    const auto image = snapshot();
    if (!image)
        return ORV_E_NO_IMAGE;
    if (pu16Crc == nullptr || pu32Crc == nullptr)
        return ORV_E_NULL_ARG;
    *pu16Crc = image->crc16;
    *pu32Crc = image->header.payload_crc;
    return ORV_OK;
}

ORV_API int ORV_getUfwPidVid(char *pid, uint32_t pid_size, char *vid, uint32_t vid_size)
{
    return guarded([&] {
        const auto image = snapshot();
        if (!image)
            return int(ORV_E_NO_IMAGE);
        return put_identities(image->header.chip, pid, pid_size, image->header.firmware, vid, vid_size);
    });
}

ORV_API int ORV_queryDevicePidVid(char drv, char *pid, uint32_t pid_size, char *vid, uint32_t vid_size)
{
    return guarded([&] {
        fs::path folder;
        if (!drive_folder(drv, folder))
            return int(ORV_E_BAD_DRIVE);
        if (pid == nullptr || vid == nullptr)
            return int(ORV_E_NULL_ARG);
        // Read-only: neither waiting for an upgrade of this drive nor
        // tidying up after one.
        if (restarting(drv))
            return int(ORV_E_NO_DEVICE);
        ufw::device_desc desc;
        if (const int rc = read_as_it_stands(folder, desc); rc != ORV_OK)
            return rc;
        return put_identities(desc.chip, pid, pid_size, desc.firmware, vid, vid_size);
    });
}

ORV_API int ORV_upgradeDevice(char drv, bool bEraseAllFlash, bool bReset, ORV_progress_cb progress)
{
    return guarded([&] { return upgrade(drv, bEraseAllFlash, bReset, progress); });
}

} // extern "C"
