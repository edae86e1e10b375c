// Stand-in for the vendor's firmware library. Images follow ufw_format.h; a
// drive letter X is the folder drives/X/ under the working directory.

#include "orv_firmware_upgrade.h"
#include "ufw_format.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Reads and parses drives/<drv>/device.ini.
int read_device(char drv, fs::path &folder, ufw::device_desc &desc)
{
    if (!drive_folder(drv, folder))
        return ORV_E_BAD_DRIVE;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return ORV_E_NO_DEVICE;
    const fs::path file = folder / ufw::device_file;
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

// A temporary file that is removed again unless it was renamed into place.
class temp_file
{
public:
    explicit temp_file(fs::path target) : target_(std::move(target)), path_(target_.string() + ufw::temp_suffix) {}
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file()
    {
        if (out_.is_open())
            out_.close();
        if (created_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }

    bool open()
    {
        out_.open(path_, std::ios::binary | std::ios::trunc);
        created_ = out_.is_open();
        return created_;
    }
    bool write(const void *data, std::size_t len)
    {
        out_.write(static_cast<const char *>(data), static_cast<std::streamsize>(len));
        return out_.good();
    }
    bool close()
    {
        out_.close();
        return !out_.fail();
    }
    // Replaces the target by the written file in one rename.
    bool commit()
    {
        std::error_code ec;
        fs::rename(path_, target_, ec);
        if (ec)
            return false;
        created_ = false;
        return true;
    }

private:
    fs::path target_;
    fs::path path_;
    std::ofstream out_;
    bool created_ = false;
};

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

int upgrade(char drv, bool erase_all_flash, bool reset, void *(*progress)(uint32_t))
{
    fs::path folder;
    if (!drive_folder(drv, folder))
        return ORV_E_BAD_DRIVE;
    const std::shared_ptr<const loaded_image> image = snapshot();
    if (!image)
        return ORV_E_NO_IMAGE;
    ufw::device_desc desc;
    if (const int rc = read_device(drv, folder, desc); rc != ORV_OK)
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

    temp_file firmware(folder / ufw::firmware_file);
    if (!firmware.open())
        return ORV_E_WRITE_FAILED;
    report(0);
    // The payload goes out in 100 steps, one percent each; 100 itself is
    // reported only once the new firmware is in place.
    const unsigned char *payload = image->bytes.data() + ufw::header_size;
    const std::size_t total = image->header.payload_len;
    std::size_t done = 0;
    for (uint32_t step = 1; step <= 100; ++step) {
        const std::size_t upto = static_cast<std::size_t>(uint64_t(total) * step / 100);
        if (!firmware.write(payload + done, upto - done))
            return ORV_E_WRITE_FAILED;
        done = upto;
        if (step_delay.count() > 0)
            std::this_thread::sleep_for(step_delay);
        if (step < 100)
            report(step);
    }
    if (!firmware.close())
        return ORV_E_WRITE_FAILED;

    // After a reset the device runs the new firmware and reports its id.
    // Written before anything is replaced, so a failed write changes nothing.
    temp_file description(folder / ufw::device_file);
    if (reset) {
        desc.firmware = image->header.firmware;
        const std::string text = ufw::format_device_desc(desc);
        if (!description.open() || !description.write(text.data(), text.size()) || !description.close())
            return ORV_E_WRITE_FAILED;
    }
    if (!firmware.commit())
        return ORV_E_REPLACE_FAILED;
    if (reset && !description.commit())
        return ORV_E_REPLACE_FAILED;
    report(100);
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
        ufw::device_desc desc;
        if (const int rc = read_device(drv, folder, desc); rc != ORV_OK)
            return rc;
        return put_identities(desc.chip, pid, pid_size, desc.firmware, vid, vid_size);
    });
}

ORV_API int ORV_upgradeDevice(char drv, bool bEraseAllFlash, bool bReset, void *(*progress)(uint32_t))
{
    return guarded([&] { return upgrade(drv, bEraseAllFlash, bReset, progress); });
}

} // extern "C"
