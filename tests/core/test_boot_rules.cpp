// The boot commands' rules: which HID interface takes the report, what is
// written, and the outcome of a press when libusb and the HID stack each
// can or cannot reach the device. The HID stack is a scripted one here; the
// real one is driven under Wine (tests/windows). Where the emulated USB
// device is available, libusb's side is real too.

#include <QtTest>

#include <algorithm>
#include <vector>

#include "boot_rules.h"
#include "diag.h"
#include "usb_thread.h"

#ifdef ORV_HAVE_USB_EMULATOR
#include "usb_emulator.h"
#endif

// Runs the boot commands' choices and presses against a real usb_thread and a HID stack that
// answers from a script. The helpers build listings, reports and write results; the press cases
// hand them to run_boot, then check the outcome it returns, the writes the script recorded and, in
// most of them, the diagnostic lines captured meanwhile. Where the emulator is built in, the cases
// share one emulated bus, so a case that attaches a device unplugs it before it ends. The types
// declared here serve as columns of the test tables.
Q_DECLARE_METATYPE(hid_listing)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(frame_bytes)

namespace {

// A HID interface as the listing reports one that could be opened.
hid_interface_info hid_if(int vid, int pid, int number, int usage_page, int out_length = 65)
{
    // Usage and report IDs are the same for every interface built here; the cases vary the ids,
    // the interface number, the usage page and the report length.
    hid_interface_info h;
    h.vendor_id = vid;
    h.product_id = pid;
    h.interface_number = number;
    h.usage_page = usage_page;
    h.usage = 1;
    h.input_report_length = out_length;
    h.output_report_length = out_length;
    h.report_ids = hid_report_ids::none;
    // Ids are four hex digits, the interface number two decimal ones: 0x413D, 0x2101 and 1 give
    // "vid_413d&pid_2101&mi_01". A negative number leaves the "&mi_" part out. Two interfaces with
    // equal ids and number get equal paths, so a case that tells them apart by path must number
    // them differently.
    h.path = QStringLiteral("\\\\?\\hid#vid_%1&pid_%2%3#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}")
                 .arg(vid, 4, 16, QLatin1Char('0'))
                 .arg(pid, 4, 16, QLatin1Char('0'))
                 .arg(number >= 0 ? QStringLiteral("&mi_%1").arg(number, 2, 10, QLatin1Char('0')) : QString());
    return h;
}

hid_listing listing_of(std::initializer_list<hid_interface_info> items)
{
    // The order of the items is kept, because the choice is checked as an index into this list.
    hid_listing l;
    l.complete = true;
    for (const hid_interface_info &h : items)
        l.interfaces.push_back(h);
    return l;
}

// Report ID 0, then the frame, then zeros to the 65 bytes of the output report.
frame_bytes report_of(std::initializer_list<uint8_t> frame)
{
    // The frame may hold at most 64 bytes, since the copy starts at index 1 and does not check the
    // end. The five bytes a5 05 05 03 00 become 00 a5 05 05 03 00 and 59 zeros.
    frame_bytes r(65, 0);
    std::copy(frame.begin(), frame.end(), r.begin() + 1);
    return r;
}

// A HID stack that lists what it is given and answers writes as told.
class scripted_hid_stack : public boot_hid_stack
{
public:
    // A case sets the listing and the answer before the press; the counters and records below are
    // read after it.
    hid_listing listing;
    hid_write_result answer;
    int lists = 0;
    std::vector<std::pair<QString, frame_bytes>> writes;

    hid_listing list(uint16_t vendor_id) override
    {
        ++lists;
        listed_vendor = vendor_id;
        return listing;
    }
    hid_write_result write(const QString &path, const frame_bytes &report) override
    {
        // Recorded before the answer is given, so a refused write shows up here as well.
        writes.emplace_back(path, report);
        return answer;
    }
    // The vendor of the latest listing request, 0 as long as none was made.
    uint16_t listed_vendor = 0;
};

// The default count is the whole output report, report ID included.
hid_write_result written(int count = 65)
{
    hid_write_result w;
    w.written = true;
    w.count = count;
    return w;
}

// Sets the error text alone; the other fields keep the defaults of hid_write_result.
hid_write_result refused(const QString &why)
{
    hid_write_result w;
    w.error = why;
    return w;
}

// The product ids stand in the order libusb's search tries them, which is not numeric: 2107 comes
// before 2103. The cases compare the list as a whole, so a changed order fails them too.
const QStringList five_not_found = {QStringLiteral("Device not find:vid=413d,pid=2101."),
                                    QStringLiteral("Device not find:vid=413d,pid=2107."),
                                    QStringLiteral("Device not find:vid=413d,pid=2103."),
                                    QStringLiteral("Device not find:vid=413d,pid=2104."),
                                    QStringLiteral("Device not find:vid=413d,pid=2106.")};

} // namespace

// Qt Test runs each private slot as a case; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class test_boot_rules : public QObject
{
    Q_OBJECT

#ifdef ORV_HAVE_USB_EMULATOR
    // An empty emulated bus unless a case attaches a device: the machine's
    // own USB devices stay out of the presses.
    std::unique_ptr<usb_emu::usb_emulator> emu;
#endif

private slots:
    void initTestCase()
    {
#ifdef ORV_HAVE_USB_EMULATOR
        // A skip in initTestCase skips every case of the class, so none of them runs against the
        // machine's own USB bus.
        if (!usb_emu::usb_emulator::available())
            QSKIP("needs umockdev-wrapper");
        // Made once, before any case creates its usb_thread.
        emu = std::make_unique<usb_emu::usb_emulator>();
#endif
    }

    void commands_and_texts()
    {
        // The targets share the command and differ in the sub-command, 0x03 against 0x83, which is
        // also the fourth byte of the frames below.
        QCOMPARE(int(boot_command_for(boot_target::device).cmd), 5);
        QCOMPARE(int(boot_command_for(boot_target::device).sub_cmd), 0x03);
        QCOMPARE(int(boot_command_for(boot_target::mcu).cmd), 5);
        QCOMPARE(int(boot_command_for(boot_target::mcu).sub_cmd), 0x83);
        QCOMPARE(boot_result_text(boot_target::device, true), QStringLiteral("进入boot成功"));
        QCOMPARE(boot_result_text(boot_target::device, false), QStringLiteral("进入boot失败"));
        QCOMPARE(boot_result_text(boot_target::mcu, true), QStringLiteral("mcu 进入boot成功"));
        QCOMPARE(boot_result_text(boot_target::mcu, false), QStringLiteral("mcu 进入boot失败"));
        QCOMPARE(hid_boot_report(boot_target::device), report_of({0xa5, 0x05, 0x05, 0x03, 0x00}));
        QCOMPARE(hid_boot_report(boot_target::mcu), report_of({0xa5, 0x05, 0x05, 0x83, 0x00}));
    }

    void interface_choice_data()
    {
        // The expected value is an index into the listing, not an interface number; an empty one
        // means that no interface qualifies.
        QTest::addColumn<hid_listing>("listing");
        QTest::addColumn<std::optional<int>>("out_interface");
        QTest::addColumn<std::optional<int>>("expected");
        const std::optional<int> none;
        // Usage pages from 0xFF00 up are the vendor-defined ones in the HID standard.
        const int vendor = 0xFF00;

        QTest::newRow("the vendor interface") << listing_of({hid_if(0x413D, 0x2101, 0, vendor)}) << none
                                              << std::optional<int>(0);
        // The last id of the search order, on an interface without a number: with no OUT interface
        // known, the missing number does not rule it out.
        QTest::newRow("each product id of the list")
            << listing_of({hid_if(0x413D, 0x2106, -1, vendor)}) << none << std::optional<int>(0);
        QTest::newRow("another vendor") << listing_of({hid_if(0x1234, 0x2101, 0, vendor)}) << none << none;
        QTest::newRow("a sixth product id") << listing_of({hid_if(0x413D, 0x2105, 0, vendor)}) << none << none;
        // 2104 is listed first, but 2107 comes earlier in the search order, so index 1 wins.
        QTest::newRow("product-id order before listing order")
            << listing_of({hid_if(0x413D, 0x2104, 0, vendor), hid_if(0x413D, 0x2107, 0, vendor)}) << none
            << std::optional<int>(1);
        QTest::newRow("two of one id: the first listed")
            << listing_of({hid_if(0x413D, 0x2101, 0, vendor), hid_if(0x413D, 0x2101, 0, vendor)}) << none
            << std::optional<int>(0);
        QTest::newRow("composite: the keyboard is passed over")
            << listing_of({hid_if(0x413D, 0x2101, 0, 0x0001, 9), hid_if(0x413D, 0x2101, 1, vendor)}) << none
            << std::optional<int>(1);
        // Interface 2 stands at index 1 and is taken in spite of its usage page 0x000C, though
        // index 0 has the vendor page.
        QTest::newRow("the OUT endpoint's interface before the usage page")
            << listing_of({hid_if(0x413D, 0x2101, 0, vendor), hid_if(0x413D, 0x2101, 2, 0x000C)})
            << std::optional<int>(2) << std::optional<int>(1);
        // A known OUT interface is binding: when it is not listed, the choice does not fall back
        // to the vendor page of interface 0.
        QTest::newRow("the OUT endpoint's interface not listed")
            << listing_of({hid_if(0x413D, 0x2101, 0, vendor)}) << std::optional<int>(1) << none;
        QTest::newRow("a report of another length") << listing_of({hid_if(0x413D, 0x2101, 0, vendor, 33)}) << none
                                                    << none;
        // The path is built before the ids are overwritten, so it still names 413d and 2101. The
        // row thus also checks that ids in the path alone do not make an interface eligible.
        hid_interface_info unopened = hid_if(0x413D, 0x2101, 0, -1, -1);
        unopened.vendor_id = unopened.product_id = -1;
        QTest::newRow("an interface that could not be opened") << listing_of({unopened}) << none << none;
        QTest::newRow("nothing listed") << listing_of({}) << none << none;
    }

    void interface_choice()
    {
        QFETCH(hid_listing, listing);
        QFETCH(std::optional<int>, out_interface);
        QFETCH(std::optional<int>, expected);
        QCOMPARE(pick_boot_interface(listing, out_interface), expected);
    }

    // Neither libusb nor the HID stack has the device: the five lines of the
    // libusb search and nothing more, and no write.
    void no_device_either_way()
    {
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        scripted_hid_stack hid;
        // One entry has the right vendor with a product id outside the list, the other the
        // reverse, so neither may be picked.
        hid.listing = listing_of({hid_if(0x413D, 0x2105, 0, 0xFF00), hid_if(0x0483, 0x2101, 0, 0xFF00)});
        diag_capture lines;
        const boot_outcome out = run_boot(channel, boot_target::device, &hid);
        QCOMPARE(int(out.what), int(boot_outcome::kind::no_device));
        QCOMPARE(int(out.way), int(boot_way::none));
        QCOMPARE(lines.lines(), five_not_found);
        QCOMPARE(hid.lists, 1);
        QCOMPARE(int(hid.listed_vendor), 0x413D);
        QVERIFY(hid.writes.empty());

        // Without a HID stack (Linux): the same outcome and lines.
        diag_capture again;
        // A null stack is a valid argument and must leave the libusb result as it is.
        const boot_outcome bare = run_boot(channel, boot_target::device, nullptr);
        QCOMPARE(int(bare.what), int(boot_outcome::kind::no_device));
        QCOMPARE(again.lines(), five_not_found);
    }

    void through_the_hid_stack_data()
    {
        // The target travels as an int and is cast back to boot_target for the press.
        QTest::addColumn<int>("target");
        QTest::addColumn<frame_bytes>("report");
        QTest::addColumn<QString>("frame");
        QTest::newRow("进入boot") << int(boot_target::device) << report_of({0xa5, 0x05, 0x05, 0x03, 0x00})
                                 << QStringLiteral("a5 05 05 03 00");
        QTest::newRow("mcu进入boot") << int(boot_target::mcu) << report_of({0xa5, 0x05, 0x05, 0x83, 0x00})
                                    << QStringLiteral("a5 05 05 83 00");
    }

    void through_the_hid_stack()
    {
        QFETCH(int, target);
        QFETCH(frame_bytes, report);
        QFETCH(QString, frame);
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        scripted_hid_stack hid;
        hid.listing = listing_of({hid_if(0x413D, 0x2103, 0, 0xFF00)});
        hid.answer = written();
        diag_capture lines;
        const boot_outcome out = run_boot(channel, boot_target(target), &hid);
        QCOMPARE(int(out.what), int(boot_outcome::kind::sent));
        QCOMPARE(int(out.way), int(boot_way::hid_stack));
        // libusb found nothing, so the product id must come from the interface picked in the HID
        // listing.
        QCOMPARE(int(out.pid), 0x2103);
        QCOMPARE(out.hid_path, hid.listing.interfaces.front().path);
        QCOMPARE(hid.writes.size(), std::size_t(1));
        QCOMPARE(hid.writes.front().first, hid.listing.interfaces.front().path);
        QCOMPARE(hid.writes.front().second, report);
        // libusb's lines first, then the one of the HID stack.
        QCOMPARE(lines.lines(),
                 QStringList(five_not_found) << QStringLiteral("HID report to %1 sent: %2").arg(out.hid_path, frame));
    }

    void hid_write_fails()
    {
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        scripted_hid_stack hid;
        hid.listing = listing_of({hid_if(0x413D, 0x2101, 0, 0xFF00)});
        // The reason is passed on word for word, into the outcome and to the end of the diagnostic
        // line.
        hid.answer = refused(QStringLiteral("WriteFile: 12 of 65 bytes written"));
        diag_capture lines;
        const boot_outcome out = run_boot(channel, boot_target::device, &hid);
        QCOMPARE(int(out.what), int(boot_outcome::kind::not_sent));
        QCOMPARE(int(out.way), int(boot_way::hid_stack));
        QCOMPARE(out.reason, hid.answer.error);
        // Five lines of the libusb search and one for the failed HID write.
        QCOMPARE(lines.lines().size(), 6);
        QCOMPARE(lines.lines().last(), QStringLiteral("HID report to %1 not sent: a5 05 05 03 00 - WriteFile: 12 of "
                                                      "65 bytes written")
                                           .arg(out.hid_path));
    }

#ifdef ORV_HAVE_USB_EMULATOR
    // libusb reaches the device: the HID stack is not asked at all.
    void libusb_first()
    {
        const int dev = emu->add_device();
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        scripted_hid_stack hid;
        // The HID stack could take the report too, so a list count of 0 shows that it was passed
        // over by choice and not for want of an interface.
        hid.listing = listing_of({hid_if(0x413D, 0x2101, 0, 0xFF00)});
        hid.answer = written();
        const boot_outcome out = run_boot(channel, boot_target::mcu, &hid);
        QCOMPARE(int(out.what), int(boot_outcome::kind::sent));
        QCOMPARE(int(out.way), int(boot_way::libusb));
        QCOMPARE(int(out.pid), 0x2101);
        QCOMPARE(out.interface_number, 0);
        QCOMPARE(hid.lists, 0);
        QCOMPARE(emu->out_reports(dev).size(), std::size_t(1));
        emu->unplug(dev);
    }

    // libusb finds the device but all three writes fail: the HID stack
    // takes the report, on the interface that holds the OUT endpoint.
    void libusb_writes_fail()
    {
        const int dev = emu->add_device();
        emu->fail_out(dev, 3);
        usb_thread channel(boot_vid, any_pid, boot_in_endp, boot_out_endp);
        scripted_hid_stack hid;
        // The usage page alone would pick index 0. The OUT endpoint is on interface 0, which is
        // listed second, so the write must go to index 1.
        hid.listing = listing_of({hid_if(0x413D, 0x2101, 1, 0xFF00), hid_if(0x413D, 0x2101, 0, 0x0001)});
        hid.answer = written();
        diag_capture lines;
        const boot_outcome out = run_boot(channel, boot_target::device, &hid);
        QCOMPARE(int(out.what), int(boot_outcome::kind::sent));
        QCOMPARE(int(out.way), int(boot_way::hid_stack));
        QCOMPARE(out.interface_number, 0);
        QCOMPARE(hid.writes.size(), std::size_t(1));
        QCOMPARE(hid.writes.front().first, hid.listing.interfaces.at(1).path);
        QVERIFY2(lines.lines().contains(QStringLiteral("发送失败! a5 05 05 03 00")), qPrintable(lines.lines().join('\n')));
        QVERIFY(lines.lines().last().startsWith(QStringLiteral("HID report to ")));

        // And when the HID stack has nothing either: found but not sent.
        emu->fail_out(dev, 3);
        // The three failures are armed anew because the first press used them up. This stack lists
        // nothing.
        scripted_hid_stack empty;
        const boot_outcome none = run_boot(channel, boot_target::device, &empty);
        // Not no_device: libusb did find the device, so the outcome stays with the libusb way and
        // its failed writes.
        QCOMPARE(int(none.what), int(boot_outcome::kind::not_sent));
        QCOMPARE(int(none.way), int(boot_way::libusb));
        emu->unplug(dev);
    }
#endif
};

// Runs the cases under a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_boot_rules)
#include "test_boot_rules.moc"
