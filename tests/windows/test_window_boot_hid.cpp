// The real window's boot buttons on Windows, run under the emulated HID
// device (boot_wine.sh starts it with orv_wine_hid, one function a run, and
// counts the reports the device got): libusb reaches nothing there, so the
// label tells what came of the report through Windows' HID stack.
//   test_window_boot_hid sent      进入boot: "进入boot成功"
//   test_window_boot_hid mcu_sent  mcu进入boot: "mcu 进入boot成功"
//   test_window_boot_hid not_sent  进入boot: "进入boot失败"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "app_window.h"

class test_window_boot_hid : public QObject
{
    Q_OBJECT

    std::unique_ptr<mywindow> w;

    QString press(const char *button)
    {
        QTest::mouseClick(w->findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
        return w->findChild<QLabel *>(QStringLiteral("boot_info_label"))->text();
    }

private slots:
    void init()
    {
        w = std::make_unique<mywindow>();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup() { w.reset(); }

    void sent() { QCOMPARE(press("boot_Button"), QStringLiteral("进入boot成功")); }
    void mcu_sent() { QCOMPARE(press("mcu_boot_Button"), QStringLiteral("mcu 进入boot成功")); }
    void not_sent() { QCOMPARE(press("boot_Button"), QStringLiteral("进入boot失败")); }
};

QTEST_MAIN(test_window_boot_hid)
#include "test_window_boot_hid.moc"
