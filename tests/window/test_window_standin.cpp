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
#include "window_probe.h"
#include "file_dialog_answer.h"
#include "private_temp.h"
#include "test_files.h"
#include "ufw_format.h"

class test_window_standin : public QObject
{
    Q_OBJECT

    std::unique_ptr<mywindow> w;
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
        QVERIFY(write_file(QStringLiteral("drives/G/device.ini"), "chip=CHIP-E2E\nfirmware=FW-OLD\n"));
        QVERIFY(write_file(QStringLiteral("drives/G/firmware.bin"), "old firmware"));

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

    void cleanupTestCase() { w.reset(); }

    void upgrade_road()
    {
        answer_file_dialog(get<QPushButton>("browsefile"), QDir::current().absoluteFilePath("new firmware.ufw"));
        QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
        const uint32_t crc = ufw::crc32_iso_hdlc(payload.constData(), static_cast<std::size_t>(payload.size()));
        QCOMPARE(get<QLineEdit>("ufw_check_edit")->text(), QStringLiteral("0x") + QString::number(crc, 16));
        QCOMPARE(get<QLineEdit>("ufw_pid_edit")->text(), QStringLiteral("CHIP-E2E"));
        QCOMPARE(get<QLineEdit>("ufw_vid_edit")->text(), QStringLiteral("FW-NEW"));

        click("find_usb_button");
        QCOMPARE(status("dev_info_lable"), QStringLiteral("检测到设备|color:blue"));
        QCOMPARE(get<QLineEdit>("dev_vid_edit")->text(), QStringLiteral("FW-OLD"));

        click("updata_button");
        QCOMPARE(status("ufw_info_label"), QStringLiteral("固件不匹配!|color:red"));
        QCOMPARE(read_file(QStringLiteral("drives/G/firmware.bin")), QByteArray("old firmware"));

        get<QCheckBox>("fource_update_checkBox")->setChecked(true);
        click("updata_button");
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
        QCOMPARE(get<QProgressBar>("progressBar")->value(), 100);
        QCOMPARE(read_file(QStringLiteral("drives/G/firmware.bin")), payload);

        click("find_usb_button");
        QCOMPARE(get<QLineEdit>("dev_vid_edit")->text(), QStringLiteral("FW-NEW"));
        QCOMPARE(get<QLineEdit>("dev_pid_edit")->text(), QStringLiteral("CHIP-E2E"));
    }
};

QTEST_MAIN(test_window_standin)
#include "test_window_standin.moc"
