// One whole upgrade road through the real window and our stand-in firmware
// library: load an image, query the drives, refuse the other firmware id,
// force the upgrade, and find the device reporting the new firmware id.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <vector>

#include "app_window.h"
#include "run_program.h"
#include "stdout_capture.h"
#include "window_probe.h"
#include "file_dialog_answer.h"
#include "private_temp.h"
#include "test_files.h"
#include "ufw_format.h"

// Drives one window through two tests that share its state. Setup writes a device directory and an
// image file into the working directory, then opens the window. The first test loads that image
// and leaves the device on the new firmware id, with the force box ticked. The second never loads
// an image itself, so it needs the first to have run before it; QtTest calls the slots in
// declaration order. Both judge an upgrade by the window's labels and by the bytes that ended up
// in the device's firmware.bin.
class test_window_standin : public QObject
{
    Q_OBJECT

    std::unique_ptr<mywindow> w;
    // Filled once in initTestCase and unchanged afterwards: the image is built from it, and both
    // tests compare the device's firmware.bin with it.
    QByteArray payload;
    // The upgrade lock of this suite's instance only.
    private_temp temp;

    template <typename T> T *get(const char *name) { return widget_named<T>(w.get(), name); }
    QString status(const char *name) { return status_of(w.get(), name); }
    void click(const char *name) { QTest::mouseClick(get<QAbstractButton>(name), Qt::LeftButton); }

private slots:
    void initTestCase()
    {
        // The stand-in treats drives/<letter>/ under the working directory
        // as devices; G: holds one with older firmware.
        QDir(QStringLiteral("drives")).removeRecursively();
        QVERIFY(QDir().mkpath(QStringLiteral("drives/G")));
        // The chip equals the image's and only the firmware id differs, so the refusal in
        // upgrade_road can come only from the firmware id.
        QVERIFY(write_file(QStringLiteral("drives/G/device.ini"), "chip=CHIP-E2E\nfirmware=FW-OLD\n"));
        QVERIFY(write_file(QStringLiteral("drives/G/firmware.bin"), "old firmware"));

        // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values occur before
        // the pattern repeats, zero bytes included.
        for (int i = 0; i < 70000; ++i)
            payload.append(static_cast<char>(i * 7 + 3));
        const std::vector<unsigned char> image = ufw::build_image(
            "CHIP-E2E", "FW-NEW", reinterpret_cast<const unsigned char *>(payload.constData()),
            static_cast<std::size_t>(payload.size()));
        QVERIFY(write_file(QStringLiteral("new firmware.ufw"),
                           QByteArray(reinterpret_cast<const char *>(image.data()), static_cast<int>(image.size()))));

        w = std::make_unique<mywindow>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    // Reset here, the window goes while temp still exists. Left to the destructor, temp would go
    // first, as members are destroyed in reverse order of declaration.
    void cleanupTestCase() { w.reset(); }

    void upgrade_road()
    {
        answer_file_dialog(get<QPushButton>("browsefile"), QDir::current().absoluteFilePath("new firmware.ufw"));
        QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
        // The checksum covers the payload alone, not the whole image file. QString::number gives
        // lowercase hex without leading zeros, so 0x0012ab34 would be expected as 0x12ab34.
        const uint32_t crc = ufw::crc32_iso_hdlc(payload.constData(), static_cast<std::size_t>(payload.size()));
        QCOMPARE(get<QLineEdit>("ufw_check_edit")->text(), QStringLiteral("0x") + QString::number(crc, 16));
        // The pid field carries the chip name and the vid field the firmware id; the dev_ fields
        // pair up the same way.
        QCOMPARE(get<QLineEdit>("ufw_pid_edit")->text(), QStringLiteral("CHIP-E2E"));
        QCOMPARE(get<QLineEdit>("ufw_vid_edit")->text(), QStringLiteral("FW-NEW"));

        click("find_usb_button");
        QCOMPARE(status("dev_info_lable"), QStringLiteral("检测到设备|color:blue"));
        QCOMPARE(get<QLineEdit>("dev_vid_edit")->text(), QStringLiteral("FW-OLD"));

        click("updata_button");
        QCOMPARE(status("ufw_info_label"), QStringLiteral("固件不匹配!|color:red"));
        // The old content shows that the refusal came before anything was written to the device.
        QCOMPARE(read_file(QStringLiteral("drives/G/firmware.bin")), QByteArray("old firmware"));

        // The box stays ticked for the next test, which uses the same window.
        get<QCheckBox>("fource_update_checkBox")->setChecked(true);
        click("updata_button");
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
        QCOMPARE(get<QProgressBar>("progressBar")->value(), 100);
        QCOMPARE(read_file(QStringLiteral("drives/G/firmware.bin")), payload);

        // A new search, so the ids compared below are read after the upgrade and not left from the
        // search above.
        click("find_usb_button");
        QCOMPARE(get<QLineEdit>("dev_vid_edit")->text(), QStringLiteral("FW-NEW"));
        QCOMPARE(get<QLineEdit>("dev_pid_edit")->text(), QStringLiteral("CHIP-E2E"));
    }

    // The window and the command line program upgrading at once: whichever
    // comes second is refused with the lock's words, and the first one's
    // upgrade completes.
    void window_and_command_line_share_the_lock()
    {
        // About 1 s an upgrade.
        QVERIFY(write_file(QStringLiteral("drives/G/device.ini"),
                           "chip=CHIP-E2E\nfirmware=FW-NEW\nwrite_delay_ms=10\n"));
        const QString cli = QStringLiteral(ORV_CLI_PATH);
        const QStringList args{QStringLiteral("upgrade"), QStringLiteral("new firmware.ufw")};

        // The command line program tries while the window's upgrade runs.
        run_result during;
        bool tried = false;
        auto *bar = get<QProgressBar>("progressBar");
        // The handler runs inside the call that moves the bar, so that call waits until the
        // command line program has ended, and the window's upgrade is still unfinished meanwhile.
        // The test is for 30 or more because the bar may jump past 30 exactly.
        const QMetaObject::Connection c = connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
            if (value >= 30 && !tried) {
                // Set before the program starts, so that no later change of the bar, even one
                // arriving during the run, starts a second one.
                tried = true;
                during = run_program(cli, args, 60000);
            }
        });
        click("updata_button");
        // The lambda holds references to this function's locals, while the bar lives on until
        // cleanupTestCase.
        disconnect(c);
        QVERIFY(tried);
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
        QVERIFY2(during.code == 8, qPrintable(QString::number(during.code) + QString::fromUtf8(during.err)));
        QVERIFY2(QString::fromUtf8(during.err)
                     .contains(QStringLiteral("another upgrade is running: process %1 (")
                                   .arg(QCoreApplication::applicationPid())),
                 during.err.constData());

        // The window tries while the command line program's upgrade runs.
        QProcess other;
        QVERIFY(start_program(other, cli, args).isEmpty());
        QByteArray err;
        QElapsedTimer t;
        t.start();
        // Ends on the 10% line, after 30 s, or when the program exits. Output is gathered in err
        // because one read may bring only part of the line.
        while (!err.contains("upgrading:  10%") && t.elapsed() < 30000 && other.state() == QProcess::Running) {
            other.waitForReadyRead(100);
            err += other.readAllStandardError();
        }
        QVERIFY2(err.contains("upgrading:  10%"), err.constData());
        // Taken while the program runs, since QProcess reports 0 once it has ended.
        const qint64 other_pid = other.processId();
        stdout_capture cap;
        click("updata_button");
        const QStringList lines = cap.lines();
        // Waited for before the comparisons: a failed one returns at once, and the destructor of
        // other would then kill the program in mid-upgrade.
        const run_result r = finish_program(other, cli);
        QCOMPARE(status("success_label"), QStringLiteral("升级出错!|color:red"));
        QVERIFY2(lines.size() == 1
                     && lines[0].startsWith(QStringLiteral("升级出错! another upgrade is running: process %1 (orv_upgrade_cli")
                                                .arg(other_pid)),
                 qPrintable(lines.join('\n')));
        QVERIFY2(r.code == 0, qPrintable(QString::fromUtf8(err + r.err)));
        QCOMPARE(read_file(QStringLiteral("drives/G/firmware.bin")), payload);
    }
};

QTEST_MAIN(test_window_standin)
#include "test_window_standin.moc"
