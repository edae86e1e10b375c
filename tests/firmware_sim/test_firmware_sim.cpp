// The stand-in firmware library (linked directly, so only its exported C
// functions are reachable) and the ufw_pack tool.

#include "orv_firmware_upgrade.h"
#include "ufw_format.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "run_program.h"
#include "test_files.h"

namespace {

// Drives the library in this process, through sim_upgrade where a second process or a sudden end
// is needed, and through ufw_pack for the packer. A device is a folder drives/<letter> holding
// device.ini and firmware.bin, so the tests build it with plain file writes and judge a call by
// its result code, the files left and a query. Each row runs in a fresh temporary folder that is
// the current directory, since library, child processes and helpers use relative paths. The loaded
// image and the progress records are shared by the whole process, so init() resets them before
// each row.
const QByteArray chip = "ORV2101";
// 32 characters: fills a 32-byte buffer without a NUL.
const QByteArray long_fw = "FW-1.0.0-build-0123456789abcdefg";

// Builds the image with the same ufw functions the library's format header declares, so tests can
// damage a valid image at named offsets instead of keeping sample files.
QByteArray make_image(const QByteArray &pid, const QByteArray &vid, const QByteArray &payload)
{
    const std::vector<unsigned char> image =
        ufw::build_image(pid.toStdString(), vid.toStdString(),
                         reinterpret_cast<const unsigned char *>(payload.constData()), payload.size());
    return QByteArray(reinterpret_cast<const char *>(image.data()), int(image.size()));
}

// A fixed pattern: byte i is i * 7 + 3 modulo 256, so 3, 10, 17 and so on, repeating after 256
// bytes. A shorter payload is a prefix of a longer one; tests that must tell two payloads apart by
// content use another multiplier.
QByteArray payload_bytes(int n)
{
    QByteArray p(n, '\0');
    for (int i = 0; i < n; ++i)
        p[i] = char(i * 7 + 3);
    return p;
}

// Returns the library's result code unchanged. A successful load replaces the image held for the
// process, and a refused one leaves none.
int load(const QByteArray &image)
{
    return ORV_loadUfwData(image.constData(), uint32_t(image.size()));
}

run_result run_pack(const QStringList &args)
{
    return run_program(QStringLiteral(UFW_PACK), args);
}

// A ufw_pack run held at a point of its work (UFW_PACK_TEST_PAUSE) until it
// is let go on or killed.
class paused_pack
{
public:
    // Starts it; check paused().
    paused_pack(const char *point, const QStringList &args)
    {
        // Starts the tool with the pause point in its environment and blocks until it reports the
        // pause, ends, or 30 seconds pass. The constructor cannot report failure, so a caller has
        // to check paused() before it relies on the temporary entries being there.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("UFW_PACK_TEST_PAUSE"), QString::fromLatin1(point));
        p_.setProcessEnvironment(env);
        // waitForReadyRead() waits on the current read channel. The pause message comes on
        // standard error, so without this the loop would wait for output on the wrong channel.
        p_.setReadChannel(QProcess::StandardError);
        p_.start(QStringLiteral(UFW_PACK), args);
        QElapsedTimer t;
        t.start();
        while (!err_.contains("ufw_pack: paused at ") && p_.state() != QProcess::NotRunning && t.elapsed() < 30000) {
            p_.waitForReadyRead(1000);
            // Collected, not replaced: the message may arrive in two pieces, and only the joined
            // text is sure to contain it. The text is also what a failed test prints.
            err_ += p_.readAllStandardError();
        }
    }
    ~paused_pack()
    {
        // A test that returns early through a failed check leaves the tool held at its pause. It
        // is ended here, before cleanup() removes the folder it works in.
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished();
        }
    }
    bool paused() const { return err_.contains("ufw_pack: paused at "); }
    QByteArray err() const { return err_; }
    // Let go on: true when it then ends with status 0.
    bool go_on()
    {
        // The end of its standard input is what lets the held run go on. The exit code is looked
        // at last, because it means something only for a process that finished and did not crash.
        p_.closeWriteChannel();
        return p_.waitForFinished(30000) && p_.exitStatus() == QProcess::NormalExit && p_.exitCode() == 0;
    }
    void kill()
    {
        // A forced end gives the tool no chance to tidy up, which is how the tests get its
        // leftovers. Waiting matters: the next run must see a process that is gone, not one still
        // dying.
        p_.kill();
        p_.waitForFinished(30000);
    }

private:
    QProcess p_;
    QByteArray err_;
};

// `names` and `more`, sorted as entries() sorts.
QStringList with(QStringList names, const QStringList &more)
{
    names += more;
    names.sort();
    return names;
}

// The names of a folder's entries that match `pattern`.
QStringList entries_like(const QString &folder, const QString &pattern)
{
    // The filter accepts a match anywhere in a name, so a pattern meant for the whole name has to
    // carry ^ and $ itself.
    return entries(folder).filter(QRegularExpression(pattern));
}

// A relative path, such as drives/G for 'G'. It is right only while the temporary folder set in
// init() is the current directory.
QString drive(char letter)
{
    return QStringLiteral("drives/") + QChar(letter);
}

// Lays out a device as the library expects to find it. A negative delay leaves write_delay_ms out
// of the description, while 0 writes it. The checks return from this helper only: a failure marks
// the test as failed, but the calling test goes on.
void make_device(char letter, const QByteArray &pid, const QByteArray &vid, const QByteArray &firmware,
                 int delay_ms = -1)
{
    QVERIFY(QDir().mkpath(drive(letter)));
    QByteArray ini = "chip=" + pid + "\nfirmware=" + vid + "\n";
    if (delay_ms >= 0)
        ini += "write_delay_ms=" + QByteArray::number(delay_ms) + "\n";
    QVERIFY(write_file(drive(letter) + "/device.ini", ini));
    QVERIFY(write_file(drive(letter) + "/firmware.bin", firmware));
}

// What one query returned. The identities are meaningful together with rc: the tests expect both
// to be empty beside an error code.
struct identities {
    int rc;
    QByteArray pid, vid;
};

identities query_drive(char letter)
{
    // Zeroed first, so that after a refused query both identities read as empty. An identity of 32
    // characters has no NUL in the buffer, hence the bounded strnlen() below.
    char pid[32] = {}, vid[32] = {};
    const int rc = ORV_queryDevicePidVid(letter, pid, 32, vid, 32);
    return {rc, QByteArray(pid, int(strnlen(pid, 32))), QByteArray(vid, int(strnlen(vid, 32)))};
}

// The progress callback carries no context: it records into these.
std::vector<uint32_t> progress_seen;
// Filled in step with progress_seen, one thread id per report. Neither vector has a lock, so
// record_progress is used only for upgrades called on the test's own thread.
std::vector<std::thread::id> progress_threads;

void *record_progress(uint32_t percent)
{
    progress_seen.push_back(percent);
    progress_threads.push_back(std::this_thread::get_id());
    return nullptr;
}

// The last percent an upgrade on another thread reported.
std::atomic<int> last_percent{-1};

void *note_progress(uint32_t percent)
{
    // An atomic instead of the vectors above, because the upgrade's thread writes it while the
    // test's thread polls it.
    last_percent = int(percent);
    return nullptr;
}

// sim_upgrade in a process of its own, upgrading with a reset; its lines
// ("progress N") read as they come.
class sim_run
{
public:
    void start(const QString &image, char drive)
    {
        // The child inherits the current directory, so a relative image name and drives/<letter>
        // mean the same files there as here.
        proc_.start(QStringLiteral(SIM_UPGRADE), {image, QString(QChar(drive))});
    }

    // Waits until it printed `line`; false when it ended first or did not
    // print it within 30 s.
    bool wait_for(const QByteArray &line)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Whole lines are compared, so "progress 5" is not found in "progress 50". The output
            // is read before the state is tested, so a line printed just before the process ended
            // still counts.
            if (lines().contains(line))
                return true;
            if (proc_.state() == QProcess::NotRunning || timer.elapsed() > 30000)
                return false;
            // Short waits, so that the 30 second limit and the end of the process are noticed even
            // when no output comes.
            proc_.waitForReadyRead(50);
        }
    }

    bool running() const { return proc_.state() == QProcess::Running; }

    // The exit status (the library's result), -1 when it did not end in
    // time or crashed.
    int finish()
    {
        if (!proc_.waitForFinished(30000)) {
            // A child that overruns is ended here, so that it does not go on writing to the drive
            // during the next test.
            proc_.kill();
            proc_.waitForFinished();
            return -1;
        }
        return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
    }

    QList<QByteArray> lines()
    {
        // Reading drains the process's output, so it is added to out_, and each call returns the
        // lines from the start. It can be called again after finish(). The split leaves an empty
        // last element after the final line break.
        out_ += proc_.readAllStandardOutput();
        QByteArray text = out_;
        // On Windows, standard output in text mode ends lines with CR LF. With the CR left in, no
        // line would equal "progress 1".
        text.replace('\r', "");
        return text.split('\n');
    }

    QByteArray errors() { return proc_.readAllStandardError(); }

private:
    QProcess proc_;
    QByteArray out_;
};

#ifdef __linux__
// The flags of every extent of a file (FIEMAP), OR-ed; -1 when the file
// system cannot tell. FIEMAP_EXTENT_DELALLOC marks data that lives only in
// memory: no block of the disk holds it yet.
int extent_flags(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    constexpr unsigned most = 64;
    // Room for the header and 64 extent records in one block. Elements of 8 bytes give it the
    // alignment both structures need, and the extra one makes up for the division rounding down.
    std::vector<uint64_t> buffer((sizeof(fiemap) + most * sizeof(fiemap_extent)) / sizeof(uint64_t) + 1, 0);
    auto *map = reinterpret_cast<fiemap *>(buffer.data());
    // The start stays 0 from the zero fill, so this asks for the whole file. The flags stay 0 too:
    // FIEMAP_FLAG_SYNC would flush the file before mapping it and so hide the very state this
    // function looks for.
    map->fm_length = ~0ull;
    map->fm_extent_count = most;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (rc != 0)
        return -1;
    int flags = 0;
    // The kernel reports how many records it filled in; the second bound keeps the loop within the
    // buffer. Of a file with more than 64 extents only the first 64 are looked at.
    for (unsigned i = 0; i < map->fm_mapped_extents && i < most; ++i)
        flags |= int(map->fm_extents[i].fe_flags);
    return flags;
}
#endif

} // namespace

class test_firmware_sim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checks_use_named_crc_variants_data();
    void checks_use_named_crc_variants();
    void good_image_round_trip();
    void load_rejects_data();
    void load_rejects();
    void identity_buffers_data();
    void identity_buffers();
    void query_data();
    void query();
    void upgrade_data();
    void upgrade();
    void upgrade_erase_all_keeps_only_the_description();
    void upgrade_of_a_device_that_restarts_or_keeps_its_id();
    void upgrade_refusals_data();
    void upgrade_refusals();
    void upgrade_removes_temp_entries_that_are_no_files_data();
    void upgrade_removes_temp_entries_that_are_no_files();
    void upgrade_cut_short_data();
    void upgrade_cut_short();
    void concurrent_calls_see_whole_images();
    void upgrade_refused_while_another_process_upgrades();
    void concurrent_upgrades_leave_one_whole_image_data();
    void concurrent_upgrades_leave_one_whole_image();
    void query_does_not_wait_for_an_upgrade_in_this_process();
    void files_reach_the_disk_before_their_rename_data();
    void files_reach_the_disk_before_their_rename();
    void packer_makes_images_and_devices();
    void packer_refusals_data();
    void packer_refusals();
    void packer_leaves_what_it_cannot_replace_data();
    void packer_leaves_what_it_cannot_replace();
    void packer_removes_what_a_stopped_run_left();

private:
    // The folder of the current row. Resetting the pointer deletes the folder with its contents.
    std::unique_ptr<QTemporaryDir> dir_;
    // Taken when the object is built, before init() first changes the current directory, so that
    // cleanup() has a folder to return to.
    QString start_dir_ = QDir::currentPath();
};

void test_firmware_sim::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // From here on "drives/..." means a path in the temporary folder, for the library as well as
    // for the helpers.
    QVERIFY(QDir::setCurrent(dir_->path()));
    // An empty image is refused, which leaves no image loaded.
    QCOMPARE(ORV_loadUfwData(nullptr, 0), int(ORV_E_IMAGE_SHORT));
    // The callback records are globals and would otherwise still hold the reports of an earlier
    // row.
    progress_seen.clear();
    progress_threads.clear();
}

void test_firmware_sim::cleanup()
{
    // The folder is left before it is deleted: Windows does not remove a folder that is a
    // process's current directory.
    QDir::setCurrent(start_dir_);
    dir_.reset();
}

void test_firmware_sim::checks_use_named_crc_variants_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("crc16");
    QTest::addColumn<uint>("crc32");
    // Catalogued check values of CRC-16/CCITT-FALSE and CRC-32/ISO-HDLC.
    QTest::newRow("check string") << QByteArray("123456789") << 0x29B1u << 0xCBF43926u;
    // With no data the result is just the start value after the final step: 0xFFFF for the CRC-16,
    // which has no final XOR, and 0 for the CRC-32, whose start value and final XOR are both all
    // ones.
    QTest::newRow("empty") << QByteArray() << 0xFFFFu << 0x0u;
}

void test_firmware_sim::checks_use_named_crc_variants()
{
    QFETCH(QByteArray, data);
    QFETCH(uint, crc16);
    QFETCH(uint, crc32);
    QCOMPARE(uint(ufw::crc16_ccitt_false(data.constData(), size_t(data.size()))), crc16);
    QCOMPARE(uint(ufw::crc32_iso_hdlc(data.constData(), size_t(data.size()))), crc32);
    // Continuing over a split gives the same result.
    const int half = data.size() / 2;
    // The checksum of the first half is passed in as the start of the second. For "123456789" half
    // is 4, so "1234" is summed first and "56789" continued from it. For the empty row both parts
    // are empty and the result stays 0.
    QCOMPARE(uint(ufw::crc32_iso_hdlc(data.constData() + half, size_t(data.size() - half),
                                      ufw::crc32_iso_hdlc(data.constData(), size_t(half)))),
             crc32);
}

void test_firmware_sim::good_image_round_trip()
{
    const QByteArray image = make_image(chip, long_fw, "123456789");
    QCOMPARE(load(image), int(ORV_OK));

    uint16_t crc16 = 0;
    uint32_t crc32 = 0;
    QCOMPARE(ORV_getUfwCrc(&crc16, &crc32), int(ORV_OK));
    QCOMPARE(crc32, 0xCBF43926u); // the payload's
    QCOMPARE(crc16, ufw::crc16_ccitt_false(image.constData(), size_t(image.size()))); // the whole image's

    char pid[32], vid[32];
    // A filling that is neither NUL nor part of an identity. The NULs expected after "ORV2101"
    // must then have been written by the call and cannot be what the buffer held before.
    std::memset(pid, 0x55, sizeof pid);
    std::memset(vid, 0x55, sizeof vid);
    QCOMPARE(ORV_getUfwPidVid(pid, 32, vid, 32), int(ORV_OK));
    QCOMPARE(QByteArray(pid, 32), chip + QByteArray(32 - chip.size(), '\0'));
    QCOMPARE(QByteArray(vid, 32), long_fw);
}

void test_firmware_sim::load_rejects_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("code");
    // The common start of the rows: a valid image with a 300-byte payload. Each row spoils one
    // thing in it, so the code returned can be traced to that one change.
    const QByteArray good = make_image(chip, "FW-1.0.0", payload_bytes(300));
    // Works on a copy, so the rows do not add up their damage.
    const auto patched = [&](int at, char byte) {
        QByteArray b = good;
        b[at] = byte;
        return b;
    };
    QTest::newRow("empty") << QByteArray() << int(ORV_E_IMAGE_SHORT);
    QTest::newRow("shorter than header") << good.left(int(ufw::header_size) - 1) << int(ORV_E_IMAGE_SHORT);
    QTest::newRow("bad magic") << patched(0, 'X') << int(ORV_E_BAD_MAGIC);
    QTest::newRow("version 2") << patched(int(ufw::off_version), 2) << int(ORV_E_BAD_VERSION);
    QTest::newRow("empty chip id") << patched(int(ufw::off_chip), 0) << int(ORV_E_BAD_IDENTITY);
    QTest::newRow("space in firmware id") << patched(int(ufw::off_firmware) + 2, ' ') << int(ORV_E_BAD_IDENTITY);
    // "ORV2101", its NUL, and a byte in the field's last place.
    QTest::newRow("byte after the NUL of chip id") << patched(int(ufw::off_chip) + 31, 'X') << int(ORV_E_BAD_IDENTITY);
    // "FW-1.0.0", its NUL, and a byte right after it.
    QTest::newRow("byte after the NUL of firmware id")
        << patched(int(ufw::off_firmware) + 9, 'X') << int(ORV_E_BAD_IDENTITY);
    QTest::newRow("truncated") << good.left(good.size() - 1) << int(ORV_E_TRUNCATED);
    // The header is intact and announces 300 payload bytes of which none follow. That counts as
    // truncated, unlike a file shorter than the header itself.
    QTest::newRow("header only") << good.left(int(ufw::header_size)) << int(ORV_E_TRUNCATED);
    QTest::newRow("trailing byte") << good + '\0' << int(ORV_E_TRAILING);
    // The tenth byte from the end lies in the payload. Flipping one bit makes it differ from the
    // original whatever its value, while length and header stay valid, so only the checksum can
    // notice.
    QTest::newRow("payload byte changed") << patched(good.size() - 10, char(good[good.size() - 10] ^ 1))
                                          << int(ORV_E_CHECKSUM);
    QTest::newRow("stored checksum changed") << patched(int(ufw::off_payload_crc), char(good[76] ^ 0x80))
                                             << int(ORV_E_CHECKSUM);
}

void test_firmware_sim::load_rejects()
{
    QFETCH(QByteArray, image);
    QFETCH(int, code);
    // The device fits the image loaded next, so the upgrade refused further down can only be
    // refused for want of an image, not for a missing drive or another chip.
    make_device('G', chip, "FW-1.0.0", "old");
    // A good image must be loaded before the bad one. Without it, the later ORV_E_NO_IMAGE would
    // hold trivially and not show that a failed load drops the earlier image.
    QCOMPARE(load(make_image(chip, "FW-1.0.0", "x")), int(ORV_OK));

    QCOMPARE(load(image), code);
    // The failed load took the earlier image away too.
    uint16_t crc16 = 0;
    uint32_t crc32 = 0;
    char pid[32], vid[32];
    QCOMPARE(ORV_getUfwCrc(&crc16, &crc32), int(ORV_E_NO_IMAGE));
    QCOMPARE(ORV_getUfwPidVid(pid, 32, vid, 32), int(ORV_E_NO_IMAGE));
    QCOMPARE(ORV_upgradeDevice('G', false, true, record_progress), int(ORV_E_NO_IMAGE));
    // The refused upgrade must have stopped before it wrote anything, so the old firmware is still
    // there and the callback was not called.
    QCOMPARE(read_file("drives/G/firmware.bin"), QByteArray("old"));
    QVERIFY(progress_seen.empty());
}

void test_firmware_sim::identity_buffers_data()
{
    QTest::addColumn<bool>("pid_null");
    QTest::addColumn<uint>("pid_size");
    QTest::addColumn<uint>("vid_size");
    QTest::addColumn<int>("code");
    // chip is 7 bytes, long_fw 32.
    QTest::newRow("both fit exactly, no NUL") << false << 7u << 32u << int(ORV_OK);
    QTest::newRow("room to spare") << false << 64u << 40u << int(ORV_OK);
    QTest::newRow("pid one short") << false << 6u << 32u << int(ORV_E_BUFFER_SMALL);
    QTest::newRow("vid one short") << false << 32u << 31u << int(ORV_E_BUFFER_SMALL);
    QTest::newRow("null pid buffer") << true << 32u << 32u << int(ORV_E_NULL_ARG);
}

void test_firmware_sim::identity_buffers()
{
    QFETCH(bool, pid_null);
    QFETCH(uint, pid_size);
    QFETCH(uint, vid_size);
    QFETCH(int, code);
    QCOMPARE(load(make_image(chip, long_fw, "x")), int(ORV_OK));
    make_device('D', chip, long_fw, "old");

    // The image's and the device's identities follow the same buffer rules.
    for (const bool from_device : {false, true}) {
        // Both arrays are at least as large as any size a row passes, so a write beyond the size
        // given lands in the 0x55 filling, where the checks below can see it.
        QByteArray pid(64, char(0x55)), vid(64, char(0x55));
        char *pid_buf = pid_null ? nullptr : pid.data();
        const int rc = from_device ? ORV_queryDevicePidVid('D', pid_buf, pid_size, vid.data(), vid_size)
                                   : ORV_getUfwPidVid(pid_buf, pid_size, vid.data(), vid_size);
        QCOMPARE(rc, code);
        if (code == ORV_OK) {
            // What the identity does not fill must be NUL. With size 7 nothing is left to pad and
            // the buffer has no NUL at all; with size 64 the seven characters are followed by 57
            // NULs.
            QCOMPARE(pid.left(int(pid_size)), chip + QByteArray(int(pid_size) - chip.size(), '\0'));
            QCOMPARE(vid.left(int(vid_size)), long_fw + QByteArray(int(vid_size) - long_fw.size(), '\0'));
            // Nothing beyond the sizes given.
            QCOMPARE(pid.mid(int(pid_size)), QByteArray(64 - int(pid_size), char(0x55)));
        } else {
            // Never a cut identity: neither buffer is written.
            QCOMPARE(pid, QByteArray(64, char(0x55)));
            QCOMPARE(vid, QByteArray(64, char(0x55)));
        }
    }
}

void test_firmware_sim::query_data()
{
    QTest::addColumn<char>("letter");
    // What stands at drives/<letter>: "" nothing, "file", "dir" (empty
    // folder), "desc dir" (device.ini is a folder), or the text of device.ini.
    QTest::addColumn<QByteArray>("layout");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<QByteArray>("vid");
    const QByteArray ok = "chip=ORV2101\nfirmware=FW-1.0.0\n";
    QTest::newRow("device") << 'G' << ok << int(ORV_OK) << chip << QByteArray("FW-1.0.0");
    QTest::newRow("comments, spaces, CRLF, delay")
        << 'Z' << QByteArray("# sample\r\n\r\n  chip = ORV2101 \r\nwrite_delay_ms=5\r\nfirmware=FW-2\r\n") << int(ORV_OK)
        << chip << QByteArray("FW-2");
    QTest::newRow("lower-case letter") << 'g' << ok << int(ORV_E_BAD_DRIVE) << QByteArray() << QByteArray();
    QTest::newRow("not a letter") << '1' << QByteArray() << int(ORV_E_BAD_DRIVE) << QByteArray() << QByteArray();
    QTest::newRow("no folder") << 'H' << QByteArray() << int(ORV_E_NO_DEVICE) << QByteArray() << QByteArray();
    QTest::newRow("drive is a file") << 'H' << QByteArray("file") << int(ORV_E_NO_DEVICE) << QByteArray()
                                     << QByteArray();
    QTest::newRow("no description") << 'E' << QByteArray("dir") << int(ORV_E_NO_DESCRIPTION) << QByteArray()
                                    << QByteArray();
    QTest::newRow("description unreadable") << 'E' << QByteArray("desc dir") << int(ORV_E_DESC_UNREADABLE)
                                            << QByteArray() << QByteArray();
    const QList<QPair<const char *, QByteArray>> malformed = {
        {"empty description", ""},
        {"line without =", "chip=ORV2101\nfirmware FW-1.0.0\n"},
        {"firmware missing", "chip=ORV2101\n"},
        {"empty chip", "chip=\nfirmware=FW-1.0.0\n"},
        {"bytes after a NUL in chip", QByteArray("chip=ORV2101\0X\nfirmware=FW-1.0.0\n", 33)},
        {"NUL at the end of firmware", QByteArray("chip=ORV2101\nfirmware=FW-1.0.0\0\n", 33)},
        {"chip too long", "chip=" + QByteArray(33, 'C') + "\nfirmware=FW-1.0.0\n"},
        {"chip given twice", ok + "chip=ORV2102\n"},
        {"unknown key", ok + "colour=red\n"},
        {"delay not a number", ok + "write_delay_ms=fast\n"},
        {"delay too long", ok + "write_delay_ms=1001\n"},
        {"restart too long", ok + "restart_ms=60001\n"},
        {"keeps_firmware_id not 0 or 1", ok + "keeps_firmware_id=2\n"},
    };
    for (const auto &m : malformed)
        QTest::newRow(m.first) << 'F' << m.second << int(ORV_E_DESC_MALFORMED) << QByteArray() << QByteArray();
}

void test_firmware_sim::query()
{
    QFETCH(char, letter);
    QFETCH(QByteArray, layout);
    QFETCH(int, code);
    QFETCH(QByteArray, pid);
    QFETCH(QByteArray, vid);
    const QString path = QStringLiteral("drives/") + QChar(letter);
    QVERIFY(QDir().mkpath("drives"));
    if (layout == "file") {
        QVERIFY(write_file(path, "chip=ORV2101\nfirmware=FW-1.0.0\n"));
    } else if (layout == "dir") {
        QVERIFY(QDir().mkpath(path));
    } else if (layout == "desc dir") {
        QVERIFY(QDir().mkpath(path + "/device.ini"));
    } else if (!layout.isEmpty() || code == ORV_E_DESC_MALFORMED) {
        // An empty layout normally means that nothing stands there. The row "empty description"
        // has an empty layout too, and its expected code is what tells it apart: for that row an
        // empty device.ini is written.
        QVERIFY(QDir().mkpath(path));
        QVERIFY(write_file(path + "/device.ini", layout));
    }

    const identities got = query_drive(letter);
    QCOMPARE(got.rc, code);
    QCOMPARE(got.pid, pid);
    QCOMPARE(got.vid, vid);
}

void test_firmware_sim::upgrade_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("callback");
    QTest::addColumn<QByteArray>("vid_after");
    QTest::newRow("reset") << true << true << QByteArray("FW-2.0.0");
    // The firmware file is replaced all the same; only the firmware id in the description waits
    // for a reset.
    QTest::newRow("no reset keeps old identity") << false << true << QByteArray("FW-1.0.0");
    QTest::newRow("no callback") << true << false << QByteArray("FW-2.0.0");
}

void test_firmware_sim::upgrade()
{
    QFETCH(bool, reset);
    QFETCH(bool, callback);
    QFETCH(QByteArray, vid_after);
    const QByteArray payload = payload_bytes(1234);
    make_device('G', chip, "FW-1.0.0", "old firmware", 1);
    QCOMPARE(load(make_image(chip, "FW-2.0.0", payload)), int(ORV_OK));

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ORV_upgradeDevice('G', false, reset, callback ? record_progress : nullptr), int(ORV_OK));
    // write_delay_ms=1 per percent step: at least 100 ms in all.
    QVERIFY(timer.elapsed() >= 100);

    if (callback) {
        // 101 reports, 0 to 100, each once and in order. A skipped or repeated percent fails the
        // comparison.
        std::vector<uint32_t> expected;
        for (uint32_t p = 0; p <= 100; ++p)
            expected.push_back(p);
        QCOMPARE(progress_seen, expected);
        for (const std::thread::id &t : progress_threads)
            QCOMPARE(t, std::this_thread::get_id());
    }
    QCOMPARE(read_file("drives/G/firmware.bin"), payload);
    const identities dev = query_drive('G');
    QCOMPARE(dev.rc, int(ORV_OK));
    QCOMPARE(dev.pid, chip);
    QCOMPARE(dev.vid, vid_after);
    // The exact list, so a temporary file that stayed behind fails the test too.
    QCOMPARE(QDir("drives/G").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList({"device.ini", "firmware.bin"}));
    // The delay survives the rewrite of the description.
    QVERIFY(read_file("drives/G/device.ini").contains("write_delay_ms=1\n"));
}

void test_firmware_sim::upgrade_erase_all_keeps_only_the_description()
{
    make_device('K', chip, "FW-1.0.0", "old firmware");
    QVERIFY(write_file("drives/K/calibration.dat", "cal"));
    // A folder inside a folder, so erasing has to go down the tree: removing only files or empty
    // folders would leave logs behind.
    QVERIFY(QDir().mkpath("drives/K/logs/2024"));
    QCOMPARE(load(make_image(chip, "FW-2.0.0", "new")), int(ORV_OK));

    QCOMPARE(ORV_upgradeDevice('K', true, true, nullptr), int(ORV_OK));
    QCOMPARE(QDir("drives/K").entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList({"device.ini", "firmware.bin"}));
    QCOMPARE(read_file("drives/K/firmware.bin"), QByteArray("new"));
}

// The devices the command line's --verify meets: one that restarts after
// its upgrade, its drive silent for a while (to this process), and one
// that goes on reporting its old firmware id. Both keys survive the new
// description.
void test_firmware_sim::upgrade_of_a_device_that_restarts_or_keeps_its_id()
{
    make_device('H', chip, "FW-1.0.0", "old firmware");
    QVERIFY(write_file("drives/H/device.ini", "chip=" + chip + "\nfirmware=FW-1.0.0\nrestart_ms=300\n"));
    make_device('I', chip, "FW-1.0.0", "old firmware");
    QVERIFY(write_file("drives/I/device.ini", "chip=" + chip + "\nfirmware=FW-1.0.0\nkeeps_firmware_id=1\n"));
    QCOMPARE(load(make_image(chip, "FW-2.0.0", "new")), int(ORV_OK));

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ORV_upgradeDevice('H', false, true, nullptr), int(ORV_OK));
    QCOMPARE(query_drive('H').rc, int(ORV_E_NO_DEVICE));
    while (query_drive('H').rc != ORV_OK && timer.elapsed() < 10000)
        QThread::msleep(10);
    QVERIFY(timer.elapsed() >= 300);
    QCOMPARE(query_drive('H').vid, QByteArray("FW-2.0.0"));
    QVERIFY(read_file("drives/H/device.ini").contains("restart_ms=300\n"));

    QCOMPARE(ORV_upgradeDevice('I', false, true, nullptr), int(ORV_OK));
    QCOMPARE(read_file("drives/I/firmware.bin"), QByteArray("new"));
    QCOMPARE(query_drive('I').rc, int(ORV_OK));
    QCOMPARE(query_drive('I').vid, QByteArray("FW-1.0.0"));
    QVERIFY(read_file("drives/I/device.ini").contains("keeps_firmware_id=1\n"));
}

void test_firmware_sim::upgrade_refusals_data()
{
    QTest::addColumn<char>("letter");
    QTest::addColumn<QByteArray>("image_chip");
    // A folder made in the drive before the upgrade, holding another, to make
    // one of its writes fail even for root: a folder that holds anything is
    // never removed.
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<int>("code");
    // '@' is the character directly before 'A' in ASCII, so this tests the lower edge of the
    // accepted range.
    QTest::newRow("bad drive letter") << '@' << chip << QString() << int(ORV_E_BAD_DRIVE);
    QTest::newRow("no device") << 'J' << chip << QString() << int(ORV_E_NO_DEVICE);
    QTest::newRow("chip mismatch") << 'G' << QByteArray("ORV2107") << QString() << int(ORV_E_CHIP_MISMATCH);
    QTest::newRow("firmware temp file is a folder")
        << 'G' << chip << QStringLiteral("firmware.bin.part") << int(ORV_E_WRITE_FAILED);
    QTest::newRow("description temp file is a folder")
        << 'G' << chip << QStringLiteral("device.ini.part") << int(ORV_E_WRITE_FAILED);
    QTest::newRow("staged firmware is a folder")
        << 'G' << chip << QStringLiteral("firmware.bin.new") << int(ORV_E_REPLACE_FAILED);
    QTest::newRow("commit record is a folder")
        << 'G' << chip << QStringLiteral("device.ini.new") << int(ORV_E_REPLACE_FAILED);
}

void test_firmware_sim::upgrade_refusals()
{
    QFETCH(char, letter);
    QFETCH(QByteArray, image_chip);
    QFETCH(QString, blocker);
    QFETCH(int, code);
    // Drive G is made for the rows with another letter as well. The checks at the end then also
    // show that a refusal for '@' or 'J' touched no other drive.
    make_device('G', chip, "FW-1.0.0", "old firmware");
    const QByteArray old_ini = read_file("drives/G/device.ini");
    if (!blocker.isEmpty())
        QVERIFY(QDir().mkpath("drives/G/" + blocker + "/x"));
    QCOMPARE(load(make_image(image_chip, "FW-2.0.0", payload_bytes(500))), int(ORV_OK));

    QCOMPARE(ORV_upgradeDevice(letter, false, true, record_progress), code);
    // Lower percents may have been reported before a later step failed, so the list need not be
    // empty. 100 must be missing, since it would tell the caller that the upgrade was complete.
    QVERIFY(std::find(progress_seen.begin(), progress_seen.end(), 100u) == progress_seen.end());
    QCOMPARE(read_file("drives/G/firmware.bin"), QByteArray("old firmware"));
    QCOMPARE(read_file("drives/G/device.ini"), old_ini);
    QStringList left = QDir("drives/G").entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    // The blocking folder holds another folder and so is still there, which is expected.
    // Everything else the upgrade made must be gone. Where a row has no blocker, nothing is taken
    // from the list.
    left.removeAll(blocker);
    QCOMPARE(left, QStringList({"device.ini", "firmware.bin"}));
}

// What stands under an upgrade's temporary name and is no regular file (a
// link, dangling or not, or an empty folder) keeps no upgrade out: the next
// upgrade removes the entry itself, never what a link points to, and
// succeeds. A query before it changes nothing.
void test_firmware_sim::upgrade_removes_temp_entries_that_are_no_files_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("query_first"); // a query before the upgrade, which leaves the entry
    for (const char *name : {"firmware.bin.part", "device.ini.part"}) {
        for (const char *kind : {"link", "dangling link", "folder"})
            QTest::addRow("%s, %s", name, kind) << name << kind << false;
    }
    QTest::newRow("firmware.bin.part, link, a query first") << "firmware.bin.part" << "link" << true;
}

void test_firmware_sim::upgrade_removes_temp_entries_that_are_no_files()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, query_first);
    make_device('G', chip, "FW-1.0.0", "old firmware");
    const QString entry = "drives/G/" + name;
    // Where the link points: a folder beside the drive.
    const QString outside = QDir::current().absoluteFilePath("outside");
    const QString target = outside + "/target";
    QVERIFY(QDir().mkpath(outside));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(entry));
    } else {
#ifdef _WIN32
        QSKIP("QFile::link makes a shortcut on Windows, no link");
#endif
        if (kind == QLatin1String("link"))
            QVERIFY(write_file(target, "TARGET"));
        QVERIFY(QFile::link(target, entry));
    }
    const QByteArray payload = payload_bytes(800);
    QCOMPARE(load(make_image(chip, "FW-2.0.0", payload)), int(ORV_OK));

    if (query_first) {
        const QStringList before = entries("drives/G");
        QCOMPARE(query_drive('G').rc, int(ORV_OK));
        QCOMPARE(entries("drives/G"), before);
        QVERIFY(QFileInfo(entry).isSymLink());
    }
    QCOMPARE(ORV_upgradeDevice('G', false, true, nullptr), int(ORV_OK));
    QCOMPARE(read_file("drives/G/firmware.bin"), payload);
    QCOMPARE(query_drive('G').vid, QByteArray("FW-2.0.0"));
    QCOMPARE(entries("drives/G"), QStringList({"device.ini", "firmware.bin"}));
    // Nothing made or changed where the link pointed.
    QCOMPARE(entries(outside), kind == QLatin1String("link") ? QStringList{"target"} : QStringList());
    if (kind == QLatin1String("link"))
        QCOMPARE(read_file(target), QByteArray("TARGET"));
}

void test_firmware_sim::upgrade_cut_short_data()
{
    // Where ORV_SIM_EXIT_AT ends the upgrade (in a process of its own).
    QTest::addColumn<QByteArray>("step");
    // Whether the device is the new one afterwards.
    QTest::addColumn<bool>("committed");
    // After the query (which changes nothing): an upgrade without reset,
    // which tidies up, and a query again.
    QTest::addColumn<bool>("then_upgrade");
    QTest::newRow("half the firmware written") << QByteArray("writing") << false << false;
    QTest::newRow("both files written") << QByteArray("written") << false << false;
    QTest::newRow("firmware staged") << QByteArray("staged") << false << false;
    // The turning point of the rows. Stopped before it, the next call must bring back the old
    // device; stopped at it or later, the next call must finish the new one.
    QTest::newRow("committed") << QByteArray("committed") << true << false;
    QTest::newRow("firmware replaced") << QByteArray("replaced") << true << false;
    QTest::newRow("half written, then an upgrade") << QByteArray("writing") << false << true;
    QTest::newRow("committed, then an upgrade") << QByteArray("committed") << true << true;
}

void test_firmware_sim::upgrade_cut_short()
{
    QFETCH(QByteArray, step);
    QFETCH(bool, committed);
    QFETCH(bool, then_upgrade);
    const QByteArray old_firmware = "old firmware";
    const QByteArray new_firmware = payload_bytes(3000);
    make_device('G', chip, "FW-1.0.0", old_firmware);
    QVERIFY(write_file("new.ufw", make_image(chip, "FW-2.0.0", new_firmware)));

    run_options options;
    options.env = QProcessEnvironment::systemEnvironment();
    options.env.insert("ORV_SIM_EXIT_AT", step);
    const run_result child = run_program(QStringLiteral(SIM_UPGRADE), {"new.ufw", "G"}, options);
    // 86: the stand-in ended itself at that step, so the step exists.
    QVERIFY2(child.code == 86, qPrintable(QStringLiteral("sim_upgrade did not stop at '%1' (exit code %2): %3")
                                              .arg(QString(step))
                                              .arg(child.code)
                                              .arg(QString(child.err))));

    const QByteArray vid = committed ? "FW-2.0.0" : "FW-1.0.0";
    // From its commit on the device is the new one, whatever the upgrade
    // left; a query says so and changes nothing.
    const QStringList left = entries("drives/G");
    const identities dev = query_drive('G');
    QCOMPARE(dev.rc, int(ORV_OK));
    QCOMPARE(dev.vid, vid);
    QCOMPARE(entries("drives/G"), left);
    // Only the last rename but one puts the new firmware under its name.
    QCOMPARE(read_file("drives/G/firmware.bin"), step == "replaced" ? new_firmware : old_firmware);
    if (!then_upgrade)
        return;

    // Without a reset the firmware changes and the id stays the device's.
    const QByteArray firmware = payload_bytes(700);
    QCOMPARE(load(make_image(chip, "FW-3.0.0", firmware)), int(ORV_OK));
    QCOMPARE(ORV_upgradeDevice('G', false, false, nullptr), int(ORV_OK));
    QCOMPARE(query_drive('G').vid, vid);
    QCOMPARE(read_file("drives/G/firmware.bin"), firmware);
    // Nothing of the interrupted upgrade is left.
    QCOMPARE(entries("drives/G"), QStringList({"device.ini", "firmware.bin"}));
}

void test_firmware_sim::concurrent_calls_see_whole_images()
{
    const QByteArray a = make_image(chip, "FW-A", payload_bytes(4000));
    const QByteArray b = make_image("ORV2107", "FW-B", payload_bytes(9000));
    // The threads only raise this flag, and the test's thread checks it once they have been
    // joined. A check macro used inside a thread would return from that thread's function only.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The loop variable is captured by value: it changes while the thread runs, and by
        // reference both loaders could see the same or a dead value.
        threads.emplace_back([&, t] {
            // Mixes both images with refused data. For t = 0 the order is b, a, "short", a, b,
            // "short"; the loader with t = 1 is one step ahead. After "short" no image is loaded,
            // so the readers also meet that state.
            for (int i = 0; i < 300; ++i)
                if (load((i + t) % 3 == 2 ? QByteArray("short") : ((i + t) % 2 ? a : b)) == ORV_E_INTERNAL)
                    bad = true;
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                char pid[32] = {}, vid[32] = {};
                const int rc = ORV_getUfwPidVid(pid, 32, vid, 32);
                // Both ids are shorter than the zeroed buffers, so reading up to the first NUL is
                // enough. A chip from one image paired with the firmware id of the other would
                // mean that a reader saw a load half done.
                const QByteArray p(pid), v(vid);
                if (rc == ORV_OK ? !((p == chip && v == "FW-A") || (p == "ORV2107" && v == "FW-B"))
                                 : rc != ORV_E_NO_IMAGE)
                    bad = true;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    QVERIFY(!bad);
}

// Another process upgrades drive G. Meanwhile a query here reads the device
// as it stands at once, without waiting for that upgrade and without taking
// its files for leftovers, and an upgrade here is refused at once and
// changes nothing; the other upgrade ends whole.
void test_firmware_sim::upgrade_refused_while_another_process_upgrades()
{
    const QByteArray theirs = payload_bytes(300000);
    // Another length and another multiplier than the other process's payload, so the firmware
    // found at the end shows which of the two images was written.
    QByteArray mine(200000, '\0');
    for (int i = 0; i < mine.size(); ++i)
        mine[i] = char(i * 13 + 1);
    make_device('G', chip, "FW-1.0.0", "old firmware", 30); // about 3 s
    QVERIFY(write_file("theirs.ufw", make_image(chip, "FW-THEIRS", theirs)));

    sim_run other;
    other.start("theirs.ufw", 'G');
    // Without this wait the calls below could run before the other process holds the drive, and
    // the upgrade here might then win. The first percent shows that it is writing.
    QVERIFY2(other.wait_for("progress 1"), other.errors().constData());
    QVERIFY(QFileInfo::exists("drives/G/firmware.bin.part"));

    QElapsedTimer timer;
    timer.start();
    const identities dev = query_drive('G');
    const qint64 query_ms = timer.elapsed();
    QCOMPARE(dev.rc, int(ORV_OK));
    QCOMPARE(dev.vid, QByteArray("FW-1.0.0"));
    QVERIFY2(query_ms < 1000, qPrintable(QStringLiteral("the query took %1 ms").arg(query_ms)));
    // A query removes the leftovers of a stopped upgrade. This file belongs to a running one, and
    // its still being there shows that the query can tell the two apart.
    QVERIFY(QFileInfo::exists("drives/G/firmware.bin.part"));

    QCOMPARE(load(make_image(chip, "FW-MINE", mine)), int(ORV_OK));
    timer.restart();
    // Refused before the first report, as the empty progress list below shows. The good image
    // loaded just above rules out a refusal for other reasons.
    QCOMPARE(ORV_upgradeDevice('G', false, true, record_progress), int(ORV_E_DRIVE_BUSY));
    const qint64 upgrade_ms = timer.elapsed();
    QVERIFY2(upgrade_ms < 1000, qPrintable(QStringLiteral("the refusal took %1 ms").arg(upgrade_ms)));
    QVERIFY(progress_seen.empty());
    QVERIFY(QFileInfo::exists("drives/G/firmware.bin.part"));
    // All of that happened while the other upgrade ran.
    QVERIFY(other.running());

    QCOMPARE(other.finish(), int(ORV_OK));
    QVERIFY(other.lines().contains("progress 100"));
    const identities after = query_drive('G');
    QCOMPARE(after.rc, int(ORV_OK));
    QCOMPARE(after.vid, QByteArray("FW-THEIRS"));
    QCOMPARE(read_file("drives/G/firmware.bin"), theirs);
    QCOMPARE(entries("drives/G"), QStringList({"device.ini", "firmware.bin"}));
}

void test_firmware_sim::concurrent_upgrades_leave_one_whole_image_data()
{
    // When the second process starts: together with the first, or once the
    // first has written half its firmware.
    QTest::addColumn<QByteArray>("second_after");
    QTest::newRow("together") << QByteArray();
    QTest::newRow("half-way through the first") << QByteArray("progress 50");
}

// Two processes upgrade drive G at once: one upgrades, the other is refused
// with ORV_E_DRIVE_BUSY and reports no progress; the device is then wholly
// the one image, with its firmware id, and nothing else is left.
void test_firmware_sim::concurrent_upgrades_leave_one_whole_image()
{
    QFETCH(QByteArray, second_after);
    const QByteArray payload_a = payload_bytes(400000);
    // Differs from the first payload in length and pattern, so a mixture of both, or a long file
    // only partly overwritten, would equal neither.
    QByteArray payload_b(300000, '\0');
    for (int i = 0; i < payload_b.size(); ++i)
        payload_b[i] = char(i * 31 + 5);
    make_device('G', chip, "FW-1.0.0", "old firmware", 20); // about 2 s
    QVERIFY(write_file("a.ufw", make_image(chip, "FW-A", payload_a)));
    QVERIFY(write_file("b.ufw", make_image(chip, "FW-B", payload_b)));

    sim_run a, b;
    a.start("a.ufw", 'G');
    // Only the second row waits. In the row "together" either process may get the drive first,
    // whatever the order of starting.
    if (!second_after.isEmpty())
        QVERIFY2(a.wait_for(second_after), a.errors().constData());
    b.start("b.ufw", 'G');
    const int rc_a = a.finish();
    const int rc_b = b.finish();

    QVERIFY2((rc_a == ORV_OK && rc_b == ORV_E_DRIVE_BUSY) || (rc_a == ORV_E_DRIVE_BUSY && rc_b == ORV_OK),
             qPrintable(QStringLiteral("results %1 and %2").arg(rc_a).arg(rc_b)));
    // The first was already half done when the second began, so here the winner is not left to
    // chance.
    if (!second_after.isEmpty())
        QCOMPARE(rc_a, int(ORV_OK));
    const bool a_won = rc_a == ORV_OK;
    sim_run &winner = a_won ? a : b;
    sim_run &loser = a_won ? b : a;
    QVERIFY(winner.lines().contains("progress 100"));
    // The loser must have been turned away before it reported anything. The empty element that
    // lines() returns after the last line break passes this check.
    for (const QByteArray &line : loser.lines())
        QVERIFY2(!line.startsWith("progress"), line.constData());
    const identities dev = query_drive('G');
    QCOMPARE(dev.rc, int(ORV_OK));
    // Id and firmware must come from the same image: the description of one with the firmware of
    // the other is what this test is there to rule out.
    QCOMPARE(dev.vid, a_won ? QByteArray("FW-A") : QByteArray("FW-B"));
    QVERIFY(read_file("drives/G/firmware.bin") == (a_won ? payload_a : payload_b));
    QCOMPARE(entries("drives/G"), QStringList({"device.ini", "firmware.bin"}));
}

// The same within one process: an upgrade runs on a thread of its own; a
// query on this thread neither waits for it nor tidies its files away, and
// a second upgrade is refused at once.
void test_firmware_sim::query_does_not_wait_for_an_upgrade_in_this_process()
{
    const QByteArray payload = payload_bytes(100000);
    make_device('H', chip, "FW-1.0.0", "old firmware", 30); // about 3 s
    QCOMPARE(load(make_image(chip, "FW-2.0.0", payload)), int(ORV_OK));
    last_percent = -1;
    // Plain int: the thread writes it, and it is read only after join(), which makes that write
    // visible here. Declared before the thread, it also outlives it.
    int rc = -1;
    std::thread upgrade([&rc] { rc = ORV_upgradeDevice('H', false, true, note_progress); });
    // A failed check returns from the function while the thread still runs, and destroying a
    // std::thread that was not joined ends the program. This object is declared after the thread,
    // so it is destroyed first and joins it.
    struct joiner {
        std::thread &t;
        ~joiner()
        {
            if (t.joinable())
                t.join();
        }
    } join_at_end{upgrade};

    QElapsedTimer timer;
    timer.start();
    // Polls until the upgrade is writing, so that the query below really meets a running one. The
    // limit keeps an upgrade that never starts from hanging the test.
    while (last_percent < 1 && timer.elapsed() < 30000)
        QThread::msleep(5);
    QVERIFY(last_percent >= 1);

    timer.restart();
    const identities dev = query_drive('H');
    const qint64 query_ms = timer.elapsed();
    QCOMPARE(dev.rc, int(ORV_OK));
    QCOMPARE(dev.vid, QByteArray("FW-1.0.0"));
    QVERIFY2(query_ms < 1000, qPrintable(QStringLiteral("the query took %1 ms").arg(query_ms)));
    QVERIFY(QFileInfo::exists("drives/H/firmware.bin.part"));
    timer.restart();
    // Passed without a callback, so that this second call cannot disturb last_percent, which
    // belongs to the upgrade on the other thread.
    QCOMPARE(ORV_upgradeDevice('H', false, false, nullptr), int(ORV_E_DRIVE_BUSY));
    QVERIFY(timer.elapsed() < 1000);
    // Shows that the query and the refusal came back while the first upgrade was still under way,
    // not after it.
    QVERIFY(last_percent < 100);

    // Joined before rc is read. The object above then finds nothing left to join.
    upgrade.join();
    QCOMPARE(rc, int(ORV_OK));
    QCOMPARE(last_percent.load(), 100);
    QCOMPARE(query_drive('H').vid, QByteArray("FW-2.0.0"));
    QCOMPARE(read_file("drives/H/firmware.bin"), payload);
}

void test_firmware_sim::files_reach_the_disk_before_their_rename_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("firmware of an upgrade without reset") << false;
    QTest::newRow("firmware and description of an upgrade with reset") << true;
}

// Every file is on the disk before it is renamed into place: a power cut
// right after the rename must not leave a name holding an empty file. What
// only the page cache holds shows in the file's extents (FIEMAP) as delayed
// allocation; a flushed file has real blocks. Renames over an existing file
// may flush by themselves (ext4's auto_da_alloc), so the files are looked at
// where they were renamed to a new name: firmware.bin of a device that had
// none, and the staged files of an upgrade with reset ended at its commit.
void test_firmware_sim::files_reach_the_disk_before_their_rename()
{
#ifndef __linux__
    QSKIP("FIEMAP is Linux's");
#else
    QFETCH(bool, reset);
    QVERIFY(write_file("control.bin", payload_bytes(300000)));
    // A file written without a flush, used as a control. If its data does not show as delayed,
    // this file system or its timing cannot show the difference, and a good result for the other
    // files would prove nothing.
    const int control = extent_flags("control.bin");
    if (control < 0 || !(control & FIEMAP_EXTENT_DELALLOC))
        QSKIP("this file system shows no data that is not yet on the disk");

    const QByteArray payload = payload_bytes(300000);
    QVERIFY(QDir().mkpath("drives/G"));
    // Written by hand because make_device() would also make a firmware.bin, and the upgrade would
    // then rename over an existing file.
    QVERIFY(write_file("drives/G/device.ini", "chip=ORV2101\nfirmware=FW-1.0.0\n"));
    QStringList files;
    if (!reset) {
        QCOMPARE(load(make_image(chip, "FW-2.0.0", payload)), int(ORV_OK));
        QCOMPARE(ORV_upgradeDevice('G', false, false, nullptr), int(ORV_OK));
        files << "drives/G/firmware.bin";
    } else {
        QVERIFY(write_file("new.ufw", make_image(chip, "FW-2.0.0", payload)));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // At this step the staged files still have their .new names. An upgrade that ran to its
        // end would have renamed them over device.ini and firmware.bin.
        env.insert("ORV_SIM_EXIT_AT", "committed");
        child.setProcessEnvironment(env);
        child.start(SIM_UPGRADE, {"new.ufw", "G"});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 86);
        files << "drives/G/firmware.bin.new" << "drives/G/device.ini.new";
    }
    for (const QString &f : files) {
        const int flags = extent_flags(f);
        // The error value has to be ruled out first: -1 has all bits set and would look like
        // delayed allocation in the next check.
        QVERIFY2(flags >= 0, qPrintable(f));
        QVERIFY2(!(flags & FIEMAP_EXTENT_DELALLOC),
                 qPrintable(f + QStringLiteral(": not on the disk yet (extent flags 0x%1)").arg(flags, 0, 16)));
    }
    if (!reset)
        QCOMPARE(read_file("drives/G/firmware.bin"), payload);
#endif
}

void test_firmware_sim::packer_makes_images_and_devices()
{
    const QByteArray payload = payload_bytes(5000);
    QVERIFY(write_file("payload.bin", payload));
    // The firmware id has 32 characters, which fills its field completely and must still be
    // accepted.
    const run_result pack =
        run_pack({"--chip", chip, "--firmware", long_fw, "--payload", "payload.bin", "--out", "p.ufw"});
    QVERIFY2(pack.code == 0, pack.err.constData());

    // The tool's image is read back by the library, so the two are checked against each other and
    // not just the tool against itself.
    QCOMPARE(load(read_file("p.ufw")), int(ORV_OK));
    uint16_t crc16 = 0;
    uint32_t crc32 = 0;
    QCOMPARE(ORV_getUfwCrc(&crc16, &crc32), int(ORV_OK));
    QCOMPARE(crc32, ufw::crc32_iso_hdlc(payload.constData(), size_t(payload.size())));
    char pid[32] = {}, vid[32] = {};
    QCOMPARE(ORV_getUfwPidVid(pid, 32, vid, 32), int(ORV_OK));
    // This id is followed by NULs and can be read as a string. The firmware id fills its buffer
    // without one, so the next line has to give the length.
    QCOMPARE(QByteArray(pid), chip);
    QCOMPARE(QByteArray(vid, 32), long_fw);

    const run_result device = run_pack({"--make-device", "drives/E", "--chip", chip, "--firmware", "FW-0.9",
                                        "--write-delay-ms", "0", "--firmware-file", "payload.bin"});
    QVERIFY2(device.code == 0, device.err.constData());
    const identities dev = query_drive('E');
    QCOMPARE(dev.rc, int(ORV_OK));
    QCOMPARE(dev.vid, QByteArray("FW-0.9"));
    QCOMPARE(read_file("drives/E/firmware.bin"), payload);

    // Made again over the old ones: the image is replaced, the device as a
    // whole (its firmware and other files go), and no temporary entry stays.
    QVERIFY(write_file("drives/E/calibration.dat", "cal"));
    run_result again = run_pack({"--chip", chip, "--firmware", "FW-3", "--payload", "payload.bin", "--out", "p.ufw"});
    QVERIFY2(again.code == 0, again.err.constData());
    // No firmware file is named this time. The new device therefore has only a description, and
    // the old firmware.bin and calibration.dat must both be gone.
    again = run_pack({"--make-device", "drives/E", "--chip", chip, "--firmware", "FW-1.0"});
    QVERIFY2(again.code == 0, again.err.constData());
    QCOMPARE(load(read_file("p.ufw")), int(ORV_OK));
    // The buffers still hold the earlier ids, the firmware one without any NUL. Reading "FW-3" as
    // a string works because the call pads the rest with NULs.
    QCOMPARE(ORV_getUfwPidVid(pid, 32, vid, 32), int(ORV_OK));
    QCOMPARE(QByteArray(vid), QByteArray("FW-3"));
    QCOMPARE(query_drive('E').vid, QByteArray("FW-1.0"));
    QCOMPARE(entries("drives/E"), QStringList({"device.ini"}));
    // The listings of the folder above and of the current one would show a temporary entry made
    // beside the device or the image.
    QCOMPARE(entries("drives"), QStringList({"E"}));
    QCOMPARE(entries("."), QStringList({"drives", "p.ufw", "payload.bin"}));
}

void test_firmware_sim::packer_refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("chip id too long") << QStringList({"--chip", QString(33, 'C'), "--firmware", "FW-1",
                                                      "--payload", "payload.bin", "--out", "out.ufw"});
    QTest::newRow("space in firmware id") << QStringList(
        {"--chip", "ORV2101", "--firmware", "FW 1", "--payload", "payload.bin", "--out", "out.ufw"});
    QTest::newRow("payload missing") << QStringList(
        {"--chip", "ORV2101", "--firmware", "FW-1", "--payload", "nothing.bin", "--out", "out.ufw"});
    QTest::newRow("no payload option") << QStringList({"--chip", "ORV2101", "--firmware", "FW-1", "--out", "out.ufw"});
    QTest::newRow("output folder missing") << QStringList(
        {"--chip", "ORV2101", "--firmware", "FW-1", "--payload", "payload.bin", "--out", "no/such/out.ufw"});
}

void test_firmware_sim::packer_refusals()
{
    QFETCH(QStringList, args);
    // Present in each row, so the other rows are not refused for a missing payload; the row that
    // wants one missing names nothing.bin instead.
    QVERIFY(write_file("payload.bin", "payload"));
    const run_result pack = run_pack(args);
    // A crash or a run that had to be ended would also give no output file. Only a tool that ended
    // by itself counts as having refused.
    QVERIFY2(pack.how == run_result::ended::normally, pack.err.constData());
    QVERIFY(pack.code != 0);
    QVERIFY2(pack.err.startsWith("ufw_pack: "), pack.err.constData());
    QVERIFY(!QFileInfo::exists("out.ufw"));
    QVERIFY(!QFileInfo::exists("no/such/out.ufw"));
}

void test_firmware_sim::packer_leaves_what_it_cannot_replace_data()
{
    QTest::addColumn<QStringList>("args");
    // What stands at "target" before the run: "empty folder", "folder"
    // (holding one file) or "file".
    QTest::addColumn<QByteArray>("target");
    // Expected in the message: the path and why.
    QTest::addColumn<QByteArray>("reason");
    const QStringList ids = {"--chip", "ORV2101", "--firmware", "FW-1"};
    QTest::newRow("image onto a folder") << (ids + QStringList{"--payload", "payload.bin", "--out", "target"})
                                         << QByteArray("empty folder")
                                         << QByteArray("cannot write 'target': it is a folder");
    QTest::newRow("payload onto a folder") << QStringList({"--make-payload", "target", "--size", "10"})
                                           << QByteArray("folder")
                                           << QByteArray("cannot write 'target': it is a folder");
    QTest::newRow("device onto a folder that is no device")
        << (QStringList{"--make-device", "target"} + ids) << QByteArray("folder")
        << QByteArray("'target': the folder holds files but no device.ini");
    QTest::newRow("device onto a file") << (QStringList{"--make-device", "target"} + ids) << QByteArray("file")
                                        << QByteArray("'target': it is a regular file, not a folder");
    // The fault is in the input here, and the existing file at the output path must survive it:
    // the old output may not be cleared before the payload has been read.
    QTest::newRow("a folder as payload") << (ids + QStringList{"--payload", "sub", "--out", "target"})
                                         << QByteArray("file")
                                         << QByteArray("cannot read 'sub': it is a folder, not a regular file");
}

void test_firmware_sim::packer_leaves_what_it_cannot_replace()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, reason);
    QVERIFY(write_file("payload.bin", "payload"));
    // Needed by the row with a folder as payload. It is made in each row and is therefore part of
    // the listing taken below.
    QVERIFY(QDir().mkpath("sub"));
    if (target == "file") {
        QVERIFY(write_file("target", "old"));
    } else {
        QVERIFY(QDir().mkpath("target"));
        if (target == "folder")
            QVERIFY(write_file("target/keep", "kept"));
    }
    // Taken after the set-up and before the run. Comparing with it afterwards shows both an entry
    // that disappeared and a temporary one that stayed.
    const QStringList before = entries(".");
    const QStringList inside = entries("target");

    const run_result r = run_pack(args);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(reason), r.err.constData());
    if (target == "file") {
        QCOMPARE(read_file("target"), QByteArray("old"));
    } else {
        QVERIFY(QFileInfo("target").isDir());
        QCOMPARE(entries("target"), inside);
    }
    QCOMPARE(entries("."), before);
}

// A run stopped part-way (killed, a power cut) leaves its temporary entries;
// the next run that writes into the folder removes them and says so. A
// running one's are never touched, nor anything else.
void test_firmware_sim::packer_removes_what_a_stopped_run_left()
{
    // The form of a temporary name: exactly twelve lower-case hex digits between the prefix and
    // the ending. So ".ufw_pack-0123456789AB.tmp" and ".ufw_pack-0123.tmp" in the list below do
    // not match, and the tool must leave such files alone.
    const QString temp_file = QStringLiteral("^\\.ufw_pack-[0-9a-f]{12}\\.tmp$");
    const QString temp_folder = QStringLiteral("^\\.ufw_pack-[0-9a-f]{12}\\.dir$");
    const QStringList pack = {"--chip", chip, "--firmware", "FW-1", "--payload", "payload.bin", "--out", "p.ufw"};
    const QStringList device = {"--make-device", "drives/E", "--chip", chip, "--firmware", "FW-1", "--firmware-file",
                                "payload.bin"};
    QVERIFY(write_file("payload.bin", payload_bytes(5000)));
    QVERIFY(QDir().mkpath("drives"));
    // Like the temporary names but none of them, and the old device of a
    // crash between two renames: all stay.
    const QStringList others = {".ufw_pack-0123456789ab.part", ".ufw_pack-0123456789AB.tmp", ".ufw_pack-0123.tmp",
                                ".p.ufw.1a2b3c4d.ufw_pack-tmp", "notes.tmp"};
    for (const QString &name : others)
        QVERIFY(write_file(name, "kept"));
    QVERIFY(QDir().mkpath(".ufw_pack-0123456789ab.old"));
    QVERIFY(write_file(".ufw_pack-0123456789ab.old/device.ini", "chip=ORV2101\nfirmware=FW-0\n"));
    const QStringList before = entries(".");

    // While a run writes, another one writing into the same folder leaves
    // its temporary file alone.
    {
        paused_pack running("write", pack);
        QVERIFY2(running.paused(), running.err().constData());
        // The name is kept, not just the count: the second run makes a temporary file of its own
        // in this folder, and afterwards the same one as before must be there.
        const QStringList temp = entries_like(".", temp_file);
        QCOMPARE(temp.size(), 1);
        const run_result r = run_pack({"--make-payload", "q.bin", "--size", "10"});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY2(!r.err.contains("removed"), r.err.constData());
        QCOMPARE(entries_like(".", temp_file), temp);
        QVERIFY2(running.go_on(), running.err().constData());
        QCOMPARE(load(read_file("p.ufw")), int(ORV_OK));
        QCOMPARE(entries("."), with(before, {"p.ufw", "q.bin"}));
        // Brings the folder back to the state in before, on which the later comparisons build.
        QVERIFY(QFile::remove("p.ufw") && QFile::remove("q.bin"));
    }
    // The same for a device being laid out.
    {
        paused_pack running("device", device);
        QVERIFY2(running.paused(), running.err().constData());
        // While a device is laid out, two entries stand beside its future place: a file and the
        // folder being filled. Both must survive the run for drives/F.
        QCOMPARE(entries_like("drives", temp_file).size(), 1);
        QCOMPARE(entries_like("drives", temp_folder).size(), 1);
        const run_result r = run_pack({"--make-device", "drives/F", "--chip", chip, "--firmware", "FW-1"});
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY2(!r.err.contains("removed"), r.err.constData());
        // The two entries of the held run and the finished F. E is not there yet, as it appears
        // only when the held run goes on.
        QCOMPARE(entries("drives").size(), 3);
        QVERIFY2(running.go_on(), running.err().constData());
        QCOMPARE(entries("drives"), QStringList({"E", "F"}));
        QCOMPARE(read_file("drives/E/firmware.bin"), payload_bytes(5000));
    }

    // Killed while writing: its entries stay until the next run into the
    // same folder.
    QStringList left_file, left_folder;
    {
        paused_pack killed("write", pack);
        QVERIFY2(killed.paused(), killed.err().constData());
        killed.kill();
        // Listed after the process is gone, so this is what really stayed behind. The name is
        // looked for in the next run's message.
        left_file = entries_like(".", temp_file);
        QCOMPARE(left_file.size(), 1);
    }
    {
        paused_pack killed("device", device);
        QVERIFY2(killed.paused(), killed.err().constData());
        killed.kill();
        left_folder = entries_like("drives", temp_folder);
        QCOMPARE(left_folder.size(), 1);
        // E and F from the stage before, and the file and the folder of the run just killed.
        QCOMPARE(entries("drives").size(), 4);
    }
    const QString said = QStringLiteral(", left by a ufw_pack run that was stopped before it finished");
    run_result r = run_pack(pack);
    QVERIFY2(r.code == 0, r.err.constData());
    // The expected text starts with the bare name and the closing quote, so it fits whatever
    // folder the message puts before the name.
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(left_file.value(0) + "'" + said), r.err.constData());
    QCOMPARE(entries("."), with(before, {"p.ufw"}));
    // That run wrote into the current folder, so it may tidy there only. The entries in drives
    // have to wait for a run that writes into drives.
    QCOMPARE(entries("drives").size(), 4); // another folder: not this run's
    r = run_pack(device);
    QVERIFY2(r.code == 0, r.err.constData());
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(left_folder.value(0) + "'" + said), r.err.constData());
    // Both entries of the killed run are gone, and F, which this run did not make, is untouched.
    QCOMPARE(entries("drives"), QStringList({"E", "F"}));
    QCOMPARE(entries(".ufw_pack-0123456789ab.old"), QStringList({"device.ini"}));
    for (const QString &name : others)
        QCOMPARE(read_file(name), QByteArray("kept"));
    QCOMPARE(entries("."), with(before, {"p.ufw"}));
}

QTEST_GUILESS_MAIN(test_firmware_sim)
#include "test_firmware_sim.moc"
