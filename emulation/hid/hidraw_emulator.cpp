#include "hidraw_emulator.h"

#include <umockdev.h>

#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace hid_emu {

bytes vendor_report_descriptor(unsigned report_bytes)
{
    // Report Count is written with a one-byte operand below, so larger sizes are capped: 64 gives
    // 0x40, 300 gives 0xFF.
    const uint8_t count = static_cast<uint8_t>(std::min(report_bytes, 255u));
    // Logical Maximum takes the two-byte form because HID reads these limits as signed: a single
    // 0xFF would mean -1, while FF 00 means 255.
    return {
        0x06, 0x00, 0xFF, // Usage Page (vendor 0xFF00)
        0x09, 0x01,       // Usage (1)
        0xA1, 0x01,       // Collection (Application)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xFF, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8)
        0x95, count,      //   Report Count
        0x09, 0x01,       //   Usage (1)
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
        0x95, count,      //   Report Count
        0x09, 0x01,       //   Usage (1)
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
        0xC0,             // End Collection
    };
}

namespace {

// The mask keeps the text at exactly four digits, which the fixed-width ids in HID_ID and MODALIAS
// rely on: 0x413D gives "413D", 0x1 gives "0001".
std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

// Lower-case twin of hex4 for the usb_device attributes, which sysfs prints in lower case: 0x413D
// gives "413d".
std::string hex_lower4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}

// What a request is completed with: the call's return value and the errno that goes with it. The
// defaults mean success with 0; a failure pairs -1 with a non-zero err.
struct reply
{
    long result = 0;
    int err = 0;
};

reply fail(int err) { return {-1, err}; }

} // namespace

// One emulated device. The signal callbacks receive a raw pointer to it, so it must stay at one
// address until they are disconnected. received, events and reads change while requests arrive and
// are guarded by owner->m; the other fields are set in add_device before the node is attached and
// stay as they are afterwards.
struct emu_hid
{
    hidraw_emulator::state *owner = nullptr;
    int index = 0;
    hidraw_shape shape;
    std::string devnode;
    std::string phys;
    UMockdevIoctlBase *handler = nullptr;
    std::vector<bytes> received;
    event_list events;
    std::size_t reads = 0;
};

// Shared by the public methods and the callbacks. m guards devs and the records inside each
// device; cv is notified when an ioctl or a write has been recorded. Holding devices by unique_ptr
// keeps their addresses fixed when the vector grows, which the callbacks' raw pointers depend on.
struct hidraw_emulator::state
{
    UMockdevTestbed *testbed = nullptr;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<std::unique_ptr<emu_hid>> devs;

    // Call with m held. The reference remains good after the lock is dropped, but the device's
    // records may then change under the reader.
    emu_hid &dev(int i) const
    {
        // The sign is tested before the cast, since -1 as a size_t would become a huge number.
        if (i < 0 || static_cast<std::size_t>(i) >= devs.size())
            throw std::out_of_range("hidraw_emulator: no such device");
        return *devs[static_cast<std::size_t>(i)];
    }
};

namespace {

// Copies `text` with its terminating NUL into the caller's buffer of
// `size` bytes, as the kernel does for the name, phys and uniq requests.
reply copy_text(UMockdevIoctlData *arg, std::size_t size, const std::string &text)
{
    // A zero-length buffer has no room even for the NUL, so nothing is resolved and the call
    // succeeds with 0.
    if (size == 0)
        return {0, 0};
    UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
    if (!out)
        return fail(EFAULT);
    // n counts the NUL. "ab" into 8 bytes copies 3 and returns 3; "hello" into 4 bytes copies
    // "hell", then the last byte is overwritten to give "hel" plus NUL, and 4 is returned.
    const std::size_t n = std::min(size, text.size() + 1);
    std::memset(out->data, 0, size);
    std::memcpy(out->data, text.c_str(), n);
    if (n == size)
        out->data[size - 1] = 0;
    g_object_unref(out);
    return {static_cast<long>(n), 0};
}

// Answers one ioctl; called with the lock held.
reply handle_ioctl_locked(emu_hid &d, UMockdevIoctlClient *client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // The request number packs direction, type, number and size. The text and set-report requests
    // carry the caller's buffer length in the size field, so their full value varies from call to
    // call; switching on the number alone matches them at every length.
    const unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request);
    const std::size_t size = _IOC_SIZE(request);

    if (type == 'H') {
        switch (nr) {
        case _IOC_NR(HIDIOCGRDESCSIZE): {
            UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            if (!out)
                return fail(EFAULT);
            const int n = static_cast<int>(d.shape.report_descriptor.size());
            std::memcpy(out->data, &n, sizeof n);
            g_object_unref(out);
            d.events.push_back("GRDESCSIZE");
            return {};
        }
        case _IOC_NR(HIDIOCGRDESC): {
            UMockdevIoctlData *out =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
            if (!out)
                return fail(EFAULT);
            // This struct goes both ways: the caller fills in size before the call, usually from
            // HIDIOCGRDESCSIZE, and finds the bytes in value. A size below the descriptor's length
            // or above the kernel's limit gets EINVAL and leaves no event.
            auto *desc = reinterpret_cast<hidraw_report_descriptor *>(out->data);
            const std::size_t have = d.shape.report_descriptor.size();
            reply r;
            if (desc->size < have || desc->size > HID_MAX_DESCRIPTOR_SIZE) {
                r = fail(EINVAL);
            } else {
                std::memcpy(desc->value, d.shape.report_descriptor.data(), have);
                d.events.push_back("GRDESC");
            }
            g_object_unref(out);
            return r;
        }
        case _IOC_NR(HIDIOCGRAWINFO): {
            UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
            if (!out)
                return fail(EFAULT);
            hidraw_devinfo info{};
            info.bustype = 3; // BUS_USB
            // The kernel's struct holds the ids as signed 16-bit values. The cast keeps the bits,
            // so an id of 0x8000 or more looks negative until the reader casts it back to
            // unsigned.
            info.vendor = static_cast<__s16>(d.shape.vid);
            info.product = static_cast<__s16>(d.shape.pid);
            std::memcpy(out->data, &info, sizeof info);
            g_object_unref(out);
            d.events.push_back("GRAWINFO");
            return {};
        }
        case 0x04:
            d.events.push_back("GRAWNAME");
            return copy_text(arg, size, d.shape.name);
        case 0x05:
            d.events.push_back("GRAWPHYS");
            return copy_text(arg, size, d.phys);
        case 0x08:
            d.events.push_back("GRAWUNIQ");
            return copy_text(arg, size, d.shape.uniq);
        case 0x06:   // HIDIOCSFEATURE
        case 0x0B: { // HIDIOCSOUTPUT
            // A request of size 0 has no data to resolve and is recorded as an empty report.
            UMockdevIoctlData *in = size ? umockdev_ioctl_data_resolve(arg, 0, size, nullptr) : nullptr;
            bytes r;
            if (in)
                r.assign(in->data, in->data + size);
            if (in)
                g_object_unref(in);
            d.received.push_back(r);
            // Both kinds are recorded before the answer is chosen, so a feature report refused
            // with EPIPE still shows up in received() and events().
            const bool feature = nr == 0x06;
            d.events.push_back(std::string(feature ? "SFEATURE " : "SOUTPUT ") + std::to_string(size));
            d.owner->cv.notify_all();
            if (feature)
                return fail(EPIPE);
            return {static_cast<long>(size), 0};
        }
        default:
            break;
        }
    }
    // Reached by requests of another type as well as by unknown numbers of type 'H'; the whole
    // request value is noted so the missing case can be identified.
    char b[48];
    std::snprintf(b, sizeof b, "UNKNOWN 0x%lx", static_cast<unsigned long>(request));
    d.events.push_back(b);
    return fail(ENOTTY);
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto &d = *static_cast<emu_hid *>(user);
    reply r;
    {
        // The record is made before the request is completed, so once the client's ioctl has
        // returned, events() already contains it. Completion happens after the lock is released,
        // which keeps umockdev calls that wake the client out of the critical section.
        std::lock_guard<std::mutex> lock(d.owner->m);
        r = handle_ioctl_locked(d, client);
        d.owner->cv.notify_all();
    }
    umockdev_ioctl_client_complete(client, r.result, r.err);
    return TRUE;
}

gboolean on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto &d = *static_cast<emu_hid *>(user);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t n = arg ? static_cast<std::size_t>(arg->data_len) : 0;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(d.owner->m);
        refused = d.shape.refuse_writes;
        if (refused) {
            d.events.push_back("WRITE REFUSED " + std::to_string(n));
        } else {
            bytes r;
            if (n)
                r.assign(arg->data, arg->data + n);
            d.received.push_back(std::move(r));
            d.events.push_back("WRITE " + std::to_string(n));
        }
        d.owner->cv.notify_all();
    }
    if (refused)
        umockdev_ioctl_client_complete(client, -1, EIO);
    else
        umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    return TRUE;
}

// The EAGAIN of a read, given after read_wait on umockdev's own main
// context; the handler returns at once, so the thread serves other requests
// meanwhile.
gboolean finish_read(gpointer client)
{
    umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient *>(client), -1, EAGAIN);
    return G_SOURCE_REMOVE;
}

// Only counts the read and starts a timer; the answer comes from finish_read. Sleeping here
// instead would stall the thread that also serves ioctls and writes.
gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto &d = *static_cast<emu_hid *>(user);
    {
        std::lock_guard<std::mutex> lock(d.owner->m);
        ++d.reads;
    }
    GSource *timer = g_timeout_source_new(static_cast<guint>(hidraw_emulator::read_wait.count()));
    // The pending timer owns a reference to the client, so the client outlives this handler.
    // Returning G_SOURCE_REMOVE destroys the source, which then drops that reference through
    // g_object_unref.
    g_source_set_callback(timer, finish_read, g_object_ref(client), g_object_unref);
    // The timer must run on the context of the thread that delivered the signal, not on the global
    // default one, which nobody here iterates. The context keeps its own reference, so ours can go
    // right after.
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
    return TRUE;
}

} // namespace

hidraw_emulator::hidraw_emulator() : s_(std::make_unique<state>())
{
    s_->testbed = umockdev_testbed_new();
    if (!s_->testbed)
        throw std::runtime_error("hidraw_emulator: umockdev could not make a testbed");
}

hidraw_emulator::~hidraw_emulator()
{
    // Order matters: detach the node so no new requests come in, disconnect the callbacks that
    // hold the device's raw pointer, then drop the handler. The device records themselves are
    // freed later, together with s_.
    for (auto &d : s_->devs) {
        umockdev_testbed_detach_ioctl(s_->testbed, d->devnode.c_str(), nullptr);
        g_signal_handlers_disconnect_by_data(d->handler, d.get());
        g_object_unref(d->handler);
    }
    // Removes the testbed's folder and unsets UMOCKDEV_DIR.
    g_object_unref(s_->testbed);
}

int hidraw_emulator::add_device(const hidraw_shape &shape)
{
    auto d = std::make_unique<emu_hid>();
    d->owner = s_.get();
    d->shape = shape;
    // The index is the current device count and becomes the hidraw number. USB ports and the hid
    // instance count from 1, so index 0 gives hidraw0 on port 1-1 with the hid name
    // 0003:413D:2101.0001 for the default shape.
    const int index = [&] {
        std::lock_guard<std::mutex> lock(s_->m);
        return static_cast<int>(s_->devs.size());
    }();
    d->index = index;
    const std::string n = std::to_string(index);
    d->devnode = "/dev/hidraw" + n;

    // Child first, then its parents, in umockdev's record format.
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(index + 1);
    const std::string intf = usb + "/1-" + std::to_string(index + 1) + ":1." + std::to_string(shape.interface_number);
    char hidname[32];
    std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", shape.vid, shape.pid, index + 1);
    const std::string hid = intf + "/" + hidname;
    const std::string raw = hid + "/hidraw/hidraw" + n;
    char ifnum[8];
    std::snprintf(ifnum, sizeof ifnum, "%02x", shape.interface_number & 0xFF);

    // The kernel's form, which the interface's uevent carries too.
    char product[32];
    // Unpadded hex, unlike the ids elsewhere: the default shape gives "413d/2101/100".
    std::snprintf(product, sizeof product, "%x/%x/%x", shape.vid, shape.pid, shape.version);
    const std::string phys = !shape.phys.empty() ? shape.phys
                                                : "usb-0000:00:14.0-" + std::to_string(index + 1) + "/input"
                                                      + std::to_string(shape.interface_number);

    // Each record is closed by an empty line. In the attribute lines the two characters "\n" stand
    // for the newline inside the value, and the real newline after them ends the record line.
    std::string t;
    t += "P: " + raw + "\n";
    t += "N: hidraw" + n + "\n";
    t += "E: DEVNAME=/dev/hidraw" + n + "\n";
    t += "E: MAJOR=241\n";
    t += "E: MINOR=" + n + "\n";
    t += "E: SUBSYSTEM=hidraw\n";
    t += "A: dev=241:" + n + "\\n\n";
    t += "\n";
    d->phys = phys;
    t += "P: " + hid + "\n";
    t += "E: DRIVER=hid-generic\n";
    t += "E: HID_ID=0003:0000" + hex4(shape.vid) + ":0000" + hex4(shape.pid) + "\n";
    t += "E: HID_NAME=" + shape.name + "\n";
    t += "E: HID_PHYS=" + phys + "\n";
    t += "E: HID_UNIQ=" + shape.uniq + "\n";
    t += "E: MODALIAS=hid:b0003g0001v0000" + hex4(shape.vid) + "p0000" + hex4(shape.pid) + "\n";
    t += "E: SUBSYSTEM=hid\n";
    t += "\n";
    t += "P: " + intf + "\n";
    t += "E: DEVTYPE=usb_interface\n";
    t += std::string("E: PRODUCT=") + product + "\n";
    t += "E: DRIVER=usbhid\n";
    t += "E: INTERFACE=3/0/0\n";
    t += "E: SUBSYSTEM=usb\n";
    t += "A: bInterfaceNumber=" + std::string(ifnum) + "\\n\n";
    t += "A: bInterfaceClass=03\\n\n";
    t += "A: bAlternateSetting= 0\\n\n";
    t += "A: bNumEndpoints=02\\n\n";
    t += "\n";
    t += "P: " + usb + "\n";
    t += "E: DEVTYPE=usb_device\n";
    t += "E: DRIVER=usb\n";
    t += std::string("E: PRODUCT=") + product + "\n";
    t += "E: SUBSYSTEM=usb\n";
    t += "A: idVendor=" + hex_lower4(shape.vid) + "\\n\n";
    t += "A: idProduct=" + hex_lower4(shape.pid) + "\\n\n";
    t += "A: bcdDevice=" + hex_lower4(shape.version) + "\\n\n";
    t += "A: manufacturer=" + shape.manufacturer + "\\n\n";
    t += "A: product=" + shape.product + "\\n\n";
    t += "A: speed=12\\n\n";

    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(s_->testbed, t.c_str(), &error)) {
        // The message is copied first because g_clear_error frees it.
        const std::string msg = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("hidraw_emulator: add device: " + msg);
    }
    // The signals are connected before the node is attached, so the first request already finds
    // its callbacks.
    d->handler = umockdev_ioctl_base_new();
    g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(on_ioctl), d.get());
    g_signal_connect(d->handler, "handle-read", G_CALLBACK(on_read), d.get());
    g_signal_connect(d->handler, "handle-write", G_CALLBACK(on_write), d.get());
    if (!umockdev_testbed_attach_ioctl(s_->testbed, d->devnode.c_str(), d->handler, &error)) {
        const std::string msg = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(d->handler);
        throw std::runtime_error("hidraw_emulator: attach ioctl handler: " + msg);
    }
    // The device becomes visible to the query methods only once umockdev has accepted it; a throw
    // above leaves devs as it was. Moving the unique_ptr does not move the device, so the pointers
    // given to the signals stay good.
    std::lock_guard<std::mutex> lock(s_->m);
    s_->devs.push_back(std::move(d));
    return index;
}

std::vector<bytes> hidraw_emulator::received(int dev) const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->dev(dev).received;
}

event_list hidraw_emulator::events(int dev) const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->dev(dev).events;
}

std::size_t hidraw_emulator::read_count(int dev) const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->dev(dev).reads;
}

// Looks through the whole event history, so an event that arrived before the call returns true at
// once, and an earlier occurrence satisfies a later wait for the same text. The mutex is released
// while waiting, which lets the callbacks record. An unknown index throws.
bool hidraw_emulator::wait_for(int dev, const std::string &event, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(s_->m);
    const emu_hid &d = s_->dev(dev);
    return s_->cv.wait_for(lock, timeout, [&] {
        return std::find(d.events.begin(), d.events.end(), event) != d.events.end();
    });
}

std::string hidraw_emulator::devnode(int dev) const
{
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->dev(dev).devnode;
}

std::string hidraw_emulator::testbed_dir() const
{
    // umockdev returns an allocated string that the caller must free, hence the copy before
    // g_free.
    gchar *root = umockdev_testbed_get_root_dir(s_->testbed);
    const std::string dir = root ? root : "";
    g_free(root);
    return dir;
}

} // namespace hid_emu
