/*
 * Lists the attached devices of one vendor through libusb and copies their descriptors into plain
 * structs that need no libusb object afterwards. usb_survey_vendor walks the device list once; for
 * each match it reads the identity, the port path and the configurations, which config_facts
 * flattens, and then opens the device to ask about kernel drivers. The configurations must be read
 * before that question, since it is put only to interfaces of the one marked active. A failed
 * listing ends the survey with an error text, while trouble with one device does not stop the
 * walk.
 */
#include "usb_survey.h"

#include "usb_context.h"

namespace {

usb_config_facts config_facts(const libusb_config_descriptor &c)
{
    usb_config_facts out;
    out.value = c.bConfigurationValue;
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface &intf = c.interface[i];
        // Each alternate setting becomes an entry of its own, so interface 0 with two settings
        // gives two entries numbered 0.
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor &d = intf.altsetting[a];
            usb_interface_facts f;
            f.number = d.bInterfaceNumber;
            f.alt = d.bAlternateSetting;
            f.cls = d.bInterfaceClass;
            f.subclass = d.bInterfaceSubClass;
            f.protocol = d.bInterfaceProtocol;
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor &ep = d.endpoint[e];
                // The low two bits are the transfer type; the higher ones qualify isochronous
                // endpoints and would spoil a comparison: 0x0D & 3 is 1.
                f.endpoints.push_back({ep.bEndpointAddress, static_cast<uint8_t>(ep.bmAttributes & 3),
                                       ep.wMaxPacketSize});
            }
            out.interfaces.push_back(std::move(f));
        }
    }
    return out;
}

} // namespace

usb_survey usb_survey_vendor(uint16_t vid)
{
    usb_survey out;
    const libusb_version *v = libusb_get_version();
    out.libusb_version = QStringLiteral("%1.%2.%3").arg(v->major).arg(v->minor).arg(v->micro);

    const usb_device_listing list = list_usb_devices();
    // A negative count is the libusb error code; zero is a valid, empty list.
    if (list.count < 0) {
        out.error = usb_error_text(static_cast<int>(list.count));
        return out;
    }

    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device *dev = list.at(i);
        libusb_device_descriptor desc;
        // The vendor is compared only after a successful read, as desc is uninitialised until
        // then.
        if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS || desc.idVendor != vid)
            continue;
        usb_device_facts d;
        d.vid = desc.idVendor;
        d.pid = desc.idProduct;
        d.bus = libusb_get_bus_number(dev);
        d.address = libusb_get_device_address(dev);
        uint8_t ports[8] = {};
        const int n = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
        // n is negative on an error, so the loop does not run and ports stays empty.
        for (int p = 0; p < n; ++p)
            d.ports.push_back(ports[p]);

        libusb_config_descriptor *active_raw = nullptr;
        const int active_rc = libusb_get_active_config_descriptor(dev, &active_raw);
        const usb_config_ptr active(active_raw);
        // Three outcomes: the configuration's value, 0 for an unconfigured device, and the default
        // -1 for any other error.
        if (active_rc == LIBUSB_SUCCESS)
            d.active_config = active->bConfigurationValue;
        else if (active_rc == LIBUSB_ERROR_NOT_FOUND)
            d.active_config = 0;
        for (uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
            libusb_config_descriptor *raw = nullptr;
            if (libusb_get_config_descriptor(dev, c, &raw) != LIBUSB_SUCCESS)
                continue;
            const usb_config_ptr cfg(raw);
            usb_config_facts f = config_facts(*cfg);
            // The test for > 0 keeps both 0 and -1 from marking a configuration active.
            f.active = d.active_config > 0 && f.value == d.active_config;
            d.configs.push_back(std::move(f));
        }

        // May this user open it (the udev rule), and is a kernel driver
        // bound? The handle is closed before the next device.
        libusb_device_handle *raw_handle = nullptr;
        d.open_error = libusb_open(dev, &raw_handle);
        if (d.open_error != LIBUSB_SUCCESS) {
            d.open_error_text = usb_error_text(d.open_error);
        } else {
            const usb_handle handle(raw_handle);
            for (usb_config_facts &f : d.configs) {
                if (!f.active)
                    continue;
                for (usb_interface_facts &intf : f.interfaces)
                    intf.kernel_driver = libusb_kernel_driver_active(handle.get(), intf.number);
            }
        }
        out.devices.push_back(std::move(d));
    }
    return out;
}

QString usb_error_name(int code)
{
    return QString::fromUtf8(libusb_error_name(code));
}
