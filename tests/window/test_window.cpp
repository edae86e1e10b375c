// The real main window, offscreen, against the scripted firmware library
// double: start-up statuses, layout, the file dialog, the device query and
// the upgrade road.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app_window.h"
#include "window_probe.h"
#include "file_dialog_answer.h"
#include "fw_double_script.h"
#include "private_temp.h"
#include "qtest_report.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "upgrade_lock.h"

// Drives a real mywindow through its own buttons and compares the shown texts, the lines on
// standard output and the library double's counters with what each press should give. A test
// scripts the double through fw, sets a device behind a drive letter, clicks, and reads the
// outcome at once. init() resets the double and makes a new window for each test row, so rows
// share only the double, the temporary folders and the lock path. Tests of the upgrade lock start
// the holder program as a second process. The declaration below lets upgrade_result_data() put a
// vector of progress values into a test column.
Q_DECLARE_METATYPE(std::vector<uint32_t>)

namespace {

// Stands in two checks: the filter the dialog offers, and the end of the "open file=" line that
// the window prints after a choice.
const QString ufw_filter = QStringLiteral("ufw Files(*.ufw)");

// An image whose identities the double reads from its content (ids_from_image).
QByteArray image_with_ids(const QByteArray &pid, const QByteArray &vid)
{
    // Both identities fill fields of fw_double_id_size bytes, padded with zeros, so the second
    // starts at that offset and the payload at twice that. "CHIP-A" gets fw_double_id_size - 6
    // zeros. An identity longer than the field would shift everything behind it.
    QByteArray image = pid + QByteArray(fw_double_id_size - pid.size(), '\0');
    image += vid + QByteArray(fw_double_id_size - vid.size(), '\0');
    return image + "payload";
}

// Gives the caption of the widget kinds in the layout table. QAbstractButton covers both the push
// buttons and the check box. Any other kind, such as the progress bar, gives a null string, which
// equals the empty text in its row.
QString text_of(QObject *o)
{
    if (auto *l = qobject_cast<QLabel *>(o))
        return l->text();
    if (auto *e = qobject_cast<QLineEdit *>(o))
        return e->text();
    if (auto *b = qobject_cast<QAbstractButton *>(o))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(o))
        return g->title();
    return QString();
}

} // namespace

// Another instance of the tool's lock of one upgrade at a time, in a process
// of its own (upgrade_lock_holder).
class other_instance
{
public:
    // Takes the lock; false when it did not say "held".
    bool hold()
    {
        // The holder keeps the lock for as long as its standard input stays open and sends no
        // line, so this object must live, unreleased, through the part of a test that needs the
        // lock held.
        proc_.start(QStringLiteral(LOCK_HOLDER_PATH), {QStringLiteral("hold")});
        if (!proc_.waitForStarted(30000))
            return false;
        // Data may arrive in pieces, so the line is read only when its end is there. canReadLine()
        // comes first because waitForReadyRead() waits for new data and would miss a line already
        // buffered. The limit of 30 s counts for each wait, and a holder that ends without a line
        // makes the wait fail.
        while (!proc_.canReadLine()) {
            if (!proc_.waitForReadyRead(30000))
                return false;
        }
        // trimmed() takes off the line end, CR LF included. A holder that could not take the lock
        // prints "refused: …" and so gives false here.
        return proc_.readLine().trimmed() == "held";
    }
    // Lets it go (its standard input ends) and waits for the process's end.
    bool release()
    {
        // The end of input breaks the holder's getchar() loop, and it leaves main() normally with
        // code 0. Any other code means that the lock was not let go in the ordinary way.
        proc_.closeWriteChannel();
        return proc_.waitForFinished(30000) && proc_.exitCode() == 0;
    }
    // Ends the process as a crash would.
    bool kill()
    {
        // The holder gets no chance to run its destructors, which is what leaves the lock file as
        // a crash would. Waiting for the end matters, since the process may hold the lock until it
        // is gone.
        proc_.kill();
        return proc_.waitForFinished(30000);
    }
    // QProcess gives 0 once the process has ended, so the number must be read before release() or
    // kill().
    qint64 pid() const { return proc_.processId(); }

    // What another instance would find right now: "free" or "busy: …".
    static QString probe()
    {
        // The child inherits this process's environment, ORV_LOCK_DIR included, so it tries the
        // same lock as the window under test. The wait runs no event loop of the window, which
        // lets a handler call this in the middle of an upgrade.
        QProcess p;
        p.start(QStringLiteral(LOCK_HOLDER_PATH), {QStringLiteral("probe")});
        if (!p.waitForFinished(30000))
            return QStringLiteral("probe did not end");
        // The exit code is not looked at, because the printed word already tells free from busy.
        // The text also carries the reason, which the callers compare.
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // A failed QVERIFY leaves the test function early, before its release(). Without this the
    // holder could keep the lock into the following tests and make them fail too.
    ~other_instance()
    {
        if (proc_.state() != QProcess::NotRunning)
            kill();
    }

private:
    QProcess proc_;
};

// QtTest runs init() and cleanup() around every data row, not just around each function. What a
// row changes in the double or the window is therefore gone for the next one, while a file at the
// lock path or a changed environment variable stays unless the row tidies it up.
class test_window : public QObject, private fw_double_user
{
    Q_OBJECT

private:
    // Owns the window and with it every widget that get() returns; those pointers are dead after a
    // reset().
    std::unique_ptr<mywindow> w;
    // The upgrade lock of this suite's instances only.
    private_temp temp;

    // Calls of the library so far, of every function.
    int library_calls() const
    {
        // Tests take this number just before a press and compare it after, since load_image() has
        // already made calls of its own. An unchanged sum shows that the press reached no function
        // of the library.
        return fw->load_calls + fw->crc_calls + fw->pidvid_calls + fw->query_calls + fw->upgrade_calls;
    }

    template <typename T> T *get(const char *name) { return widget_named<T>(w.get(), name); }
    // Joins text and style as "text|style", for example "加载成功|color:blue", so one comparison
    // covers both the wording and the colour.
    QString status(const char *name) { return status_of(w.get(), name); }

    QString edit(const char *name) { return get<QLineEdit>(name)->text(); }

    // Sends mouse events instead of calling a slot, so the button must be enabled and connected.
    // The tests check right after this returns, which relies on the window doing the whole job
    // within the click.
    void click(const char *name) { QTest::mouseClick(get<QPushButton>(name), Qt::LeftButton); }

    // Clicks browsefile and answers the file dialog with `path`, or cancels
    // it when `path` is null.
    dialog_seen choose(const QString &path) { return answer_file_dialog(get<QPushButton>("browsefile"), path); }

    // Loads a file the double accepts, with the script's identities.
    QString load_image()
    {
        // The content starts with 'I', which tests can find again in fw->load_first_byte to see
        // that this very file was read.
        const QString path = make_file(QStringLiteral("image.ufw"), "IMAGE");
        choose(path);
        return path;
    }

    // Makes one drive letter answer with the given identities. Letters not set here keep what
    // reset_double() gave them, and several letters can be switched on in one test.
    void device_on(char letter, const QByteArray &pid, const QByteArray &vid)
    {
        // A plain char may be signed, so the cast keeps the array index from going negative.
        fw->drives[static_cast<unsigned char>(letter)].result = 0;
        put_id(fw->drives[static_cast<unsigned char>(letter)].pid, pid);
        put_id(fw->drives[static_cast<unsigned char>(letter)].vid, vid);
    }

    // The letters asked so far, in the order of the calls. The counter may be larger than the
    // buffer, so qMin() keeps the read within fw_double_max_queries letters.
    QByteArray queried() const { return QByteArray(fw->queried, qMin(fw->query_calls, fw_double_max_queries)); }

private slots:
    // QtTest runs no test function when this fails, so the tests can rely on an attached double
    // and a usable temporary folder.
    void initTestCase()
    {
        const QString error = attach_double();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(temp.valid());
    }

    void init()
    {
        // Every test starts from a chip "CHIP1", a firmware "FW1" and the check value 43981, which
        // is 0xabcd in the window's field. The reset comes before the window is made, so that
        // nothing the window does at start meets the script of the row before.
        reset_double("CHIP1", "FW1", 43981);
        w = std::make_unique<mywindow>();
        w->show();
        // Mouse clicks and the isVisible() checks need a window that is really up, which show()
        // alone does not promise.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    // Also runs after a failed test. The window and its signal connections end here, before the
    // next init() resets the script.
    void cleanup() { w.reset(); }

    void startup_statuses()
    {
        // The window from init() is dropped so that a second one can be made under the capture,
        // which would otherwise start too late for the constructor's line. This one is never
        // shown, so the values below come from construction alone.
        w.reset();
        stdout_capture cap;
        w = std::make_unique<mywindow>();
        QCOMPARE(cap.lines(), QStringList{QStringLiteral("orv_lib_path = ./orv_firmware_upgrade_x64.dll")});
        QCOMPARE(w->windowTitle(), QStringLiteral("升级工具V1.2"));
        QCOMPARE(w->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w->size(), QSize(634, 454));
        QProgressBar *bar = get<QProgressBar>("progressBar");
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(status("dev_info_lable"), QStringLiteral("设备未接入|color:black"));
        QCOMPARE(get<QLabel>("ufw_info_label")->text(), QString());
        QCOMPARE(get<QLabel>("success_label")->text(), QString());
        QCOMPARE(get<QLabel>("boot_info_label")->text(), QString());
        QCOMPARE(get<QCheckBox>("fource_update_checkBox")->isChecked(), false);
        const QList<QLineEdit *> edits = w->findChildren<QLineEdit *>(QString(), Qt::FindChildrenRecursively);
        int own_edits = 0;
        for (QLineEdit *e : edits) {
            // The search is recursive and could also find line edits that Qt puts inside other
            // widgets, so only the form's own names count.
            if (e->objectName().endsWith(QLatin1String("_edit")) || e->objectName() == QLatin1String("FileEdit")) {
                ++own_edits;
                QVERIFY2(!e->isEnabled(), qPrintable(e->objectName()));
                QCOMPARE(e->text(), QString());
            }
        }
        // FileEdit, three ufw fields and two dev fields. Without the count, a renamed field would
        // drop out of the loop and its checks unnoticed.
        QCOMPARE(own_edits, 6);
    }

    void layout_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");

        // The row's name doubles as the object name of the widget, which layout() looks up, so a
        // row needs no separate column for it and names must be unique.
        auto row = [](const char *name, const char *kind, const char *parent, QRect r, const QString &text) {
            QTest::newRow(name) << QString::fromLatin1(kind) << QString::fromLatin1(parent) << r << text;
        };
        row("groupBox", "QGroupBox", "centralwidget", {10, 50, 541, 161}, QStringLiteral("固件信息:"));
        row("label", "QLabel", "groupBox", {10, 50, 81, 16}, QStringLiteral("选择升级文件:"));
        row("FileEdit", "QLineEdit", "groupBox", {90, 50, 391, 21}, QString());
        row("label_2", "QLabel", "groupBox", {10, 80, 71, 16}, QStringLiteral("固件校验码:"));
        row("ufw_check_edit", "QLineEdit", "groupBox", {90, 80, 251, 20}, QString());
        row("ufw_pid_edit", "QLineEdit", "groupBox", {90, 140, 161, 20}, QString());
        row("label_3", "QLabel", "groupBox", {10, 140, 71, 16}, QStringLiteral("固件PID:"));
        row("ufw_vid_edit", "QLineEdit", "groupBox", {90, 110, 161, 20}, QString());
        row("label_4", "QLabel", "groupBox", {10, 110, 71, 16}, QStringLiteral("固件VID:"));
        row("browsefile", "QPushButton", "groupBox", {440, 10, 75, 23}, QStringLiteral("选择文件"));
        row("ufw_info_label", "QLabel", "groupBox", {320, 10, 101, 21}, QString());
        row("groupBox_2", "QGroupBox", "centralwidget", {10, 240, 541, 101}, QStringLiteral("固件信息:"));
        row("dev_pid_edit", "QLineEdit", "groupBox_2", {90, 80, 161, 20}, QString());
        row("label_7", "QLabel", "groupBox_2", {10, 80, 71, 16}, QStringLiteral("设备PID:"));
        row("dev_vid_edit", "QLineEdit", "groupBox_2", {90, 50, 161, 20}, QString());
        row("label_8", "QLabel", "groupBox_2", {10, 50, 71, 16}, QStringLiteral("设备VID:"));
        row("find_usb_button", "QPushButton", "groupBox_2", {430, 20, 91, 21}, QStringLiteral("查询升级设备"));
        row("dev_info_lable", "QLabel", "groupBox_2", {300, 20, 111, 21}, QStringLiteral("设备未接入"));
        row("fource_update_checkBox", "QCheckBox", "groupBox_2", {430, 60, 79, 18}, QStringLiteral("强制升级"));
        row("progressBar", "QProgressBar", "centralwidget", {10, 350, 481, 21}, QString());
        row("updata_button", "QPushButton", "centralwidget", {510, 350, 91, 20}, QStringLiteral("升级"));
        row("success_label", "QLabel", "centralwidget", {240, 380, 91, 16}, QString());
        row("boot_Button", "QPushButton", "centralwidget", {450, 10, 75, 23}, QStringLiteral("进入boot"));
        row("boot_info_label", "QLabel", "centralwidget", {20, 10, 201, 21}, QString());
        row("mcu_boot_Button", "QPushButton", "centralwidget", {330, 10, 91, 23}, QStringLiteral("mcu进入boot"));
    }

    void layout()
    {
        QFETCH(QString, kind);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        // The tag of the current row is the widget's object name. The null check must stay ahead
        // of the first use.
        QWidget *widget = w->findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        // inherits() also accepts a subclass of the named kind, so a widget may be specialised
        // without breaking the row.
        QVERIFY2(widget->inherits(qPrintable(kind)), widget->metaObject()->className());
        QVERIFY(widget->parentWidget());
        // Geometry is relative to the parent, so the same numbers in another group box would be
        // another place on the window. The parent's name pins that down.
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(text_of(widget), text);
        // True only when all the parents are shown as well, which holds because init() has shown
        // the window.
        QVERIFY(widget->isVisible());
    }

    void central_widget_and_furniture()
    {
        QCOMPARE(w->centralWidget()->objectName(), QStringLiteral("centralwidget"));
        QCOMPARE(w->menuBar()->objectName(), QStringLiteral("menubar"));
        QCOMPARE(w->statusBar()->objectName(), QStringLiteral("statusbar"));
        QMenu *menu = get<QMenu>("menufile");
        QCOMPARE(menu->title(), QStringLiteral("文件"));
        QVERIFY(w->menuBar()->actions().contains(menu->menuAction()));
        QAction *close = get<QAction>("menu_close_button");
        // Compares the whole list, so an additional menu entry fails as much as a missing one.
        QCOMPARE(menu->actions(), QList<QAction *>{close});
        QCOMPARE(close->text(), QStringLiteral("close"));
        QCOMPARE(close->iconText(), QStringLiteral("close"));
        QCOMPARE(close->toolTip(), QStringLiteral("close"));
    }

    void menu_close_closes_window()
    {
        // Triggers the action itself without opening the menu. Closing must only hide the window,
        // as w still owns it and asks it afterwards.
        get<QAction>("menu_close_button")->trigger();
        QVERIFY(!w->isVisible());
    }

    void open_file_loads_chosen_file()
    {
        // Folder and file name both hold Chinese characters and a space, so a path that is split
        // or converted through a narrower encoding on its way would not be found or shown whole.
        const QString dir = tmp.filePath(QStringLiteral("固件 目录"));
        QVERIFY(QDir().mkpath(dir));
        const QString path = dir + QStringLiteral("/升级 文件.ufw");
        QVERIFY(write_file(path, "DATA"));

        stdout_capture cap;
        const dialog_seen seen = choose(path);
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, QStringLiteral("选择升级文件"));
        QCOMPARE(seen.filters, QStringList{ufw_filter});
        // No folder is remembered at this point, so the dialog is expected to open in the
        // process's current one.
        QCOMPARE(seen.directory, QDir::currentPath());
        QCOMPARE(seen.parent, static_cast<QWidget *>(w.get()));
        QVERIFY(seen.open_existing);

        // value(0) gives an empty string when nothing was printed, so the comparison fails cleanly
        // where an index would go out of range. Later lines are left open here.
        QCOMPARE(cap.lines().value(0), QStringLiteral("open file= ") + path + QLatin1Char(' ') + ufw_filter);
        QCOMPARE(edit("FileEdit"), path);
        QCOMPARE(edit("ufw_check_edit"), QStringLiteral("0xabcd"));
        QCOMPARE(edit("ufw_vid_edit"), QStringLiteral("FW1"));
        QCOMPARE(edit("ufw_pid_edit"), QStringLiteral("CHIP1"));
        QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
        // "DATA" has 4 bytes and starts with 'D', so these two values show that the library got
        // the file's content and its true length.
        QCOMPARE(fw->load_len, uint64_t(4));
        QCOMPARE(fw->load_first_byte, int('D'));
    }

    void cancel_after_load_keeps_file_loaded()
    {
        const QString path = load_image();
        QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));

        stdout_capture cap;
        QVERIFY(choose(QString()).shown);
        // A cancelled dialog gives an empty path and an empty filter. What stays of the line is
        // the blank after "=" and the blank between the two.
        QCOMPARE(cap.lines(), QStringList{QStringLiteral("open file=  ")});
        QCOMPARE(edit("FileEdit"), QString());
        QCOMPARE(edit("ufw_check_edit"), QString());
        QCOMPARE(edit("ufw_vid_edit"), QString());
        QCOMPARE(edit("ufw_pid_edit"), QString());
        QCOMPARE(status("ufw_info_label"), QStringLiteral("请加载升级文件|color:red"));
        // Cancelling clears the fields but not the path the upgrade uses, so the display and
        // orv_dll.file_name differ from here on.
        QCOMPARE(w->orv_dll.file_name, path);

        // "升级" still upgrades the file loaded before.
        device_on('D', "CHIP1", "FW1");
        // Clears the count of the first load, so that the 1 below is the reload made by the press.
        fw->load_calls = 0;
        click("updata_button");
        QCOMPARE(fw->load_calls, 1);
        // The 'I' of "IMAGE" proves that the earlier file was read again.
        QCOMPARE(fw->load_first_byte, int('I'));
        QCOMPARE(fw->upgrade_calls, 1);
        QCOMPARE(edit("ufw_pid_edit"), QStringLiteral("CHIP1")); // refreshed by the reload
    }

    // The library is asked in three steps, and each row lets one of them fail with a nonzero code.
    // The check value is known once the second step has passed, so only a failure in the third
    // leaves 0xabcd in its field.
    void library_rejects_file_data()
    {
        QTest::addColumn<int>("load_rc");
        QTest::addColumn<int>("crc_rc");
        QTest::addColumn<int>("pidvid_rc");
        QTest::addColumn<QString>("check");
        QTest::newRow("load step") << 2 << 0 << 0 << QString();
        QTest::newRow("check step") << 0 << 3 << 0 << QString();
        QTest::newRow("identity step") << 0 << 0 << 4 << QStringLiteral("0xabcd");
    }

    void library_rejects_file()
    {
        QFETCH(int, load_rc);
        QFETCH(int, crc_rc);
        QFETCH(int, pidvid_rc);
        QFETCH(QString, check);
        load_image(); // fields filled first: the rejection must clear them
        // Set only after load_image(), whose own load has to succeed.
        fw->load_result = load_rc;
        fw->crc_result = crc_rc;
        fw->pidvid_result = pidvid_rc;
        const QString path = make_file(QStringLiteral("bad.ufw"), "BAD");
        choose(path);
        QCOMPARE(edit("FileEdit"), path);
        QCOMPARE(edit("ufw_check_edit"), check);
        QCOMPARE(edit("ufw_vid_edit"), QString());
        QCOMPARE(edit("ufw_pid_edit"), QString());
        QCOMPARE(status("ufw_info_label"), QStringLiteral("请加载升级文件|color:red"));
        // A rejected file also takes away the path loaded before, unlike a cancelled dialog,
        // though FileEdit still shows the rejected one.
        QCOMPARE(w->orv_dll.file_name, QString());
    }

    // The query goes from D up to K and stops at the first letter that answers. With devices
    // behind H and E it asks D and E, takes E and never reaches H, whatever order the row names
    // them in.
    void device_query_data()
    {
        QTest::addColumn<QByteArray>("devices"); // letters with an answering device
        QTest::addColumn<QByteArray>("queried");
        QTest::addColumn<QString>("found"); // empty: none
        QTest::newRow("none") << QByteArray() << QByteArray("DEFGHIJK") << QString();
        QTest::newRow("behind D") << QByteArray("D") << QByteArray("D") << "D";
        QTest::newRow("behind G") << QByteArray("G") << QByteArray("DEFG") << "G";
        QTest::newRow("behind K") << QByteArray("K") << QByteArray("DEFGHIJK") << "K";
        QTest::newRow("first letter wins") << QByteArray("HE") << QByteArray("DE") << "E";
        QTest::newRow("outside D to K") << QByteArray("ABCLZ") << QByteArray("DEFGHIJK") << QString();
    }

    void device_query()
    {
        QFETCH(QByteArray, devices);
        QFETCH(QByteArray, queried);
        QFETCH(QString, found);
        for (char letter : devices)
            device_on(letter, "DEVCHIP", "DEVFW");
        // Leftover text makes the difference visible between a query that clears or fills the
        // fields and one that leaves them alone.
        get<QLineEdit>("dev_pid_edit")->setText(QStringLiteral("stale"));
        get<QLineEdit>("dev_vid_edit")->setText(QStringLiteral("stale"));

        stdout_capture cap;
        click("find_usb_button");
        // The fetched variable hides the method of the same name, hence this->.
        QCOMPARE(this->queried(), queried);
        // One line for each letter asked and one more for a find: a device behind G gives 4
        // queries and 5 lines, none at all gives 8.
        QCOMPARE(cap.lines().size(), queried.size() + (found.isEmpty() ? 0 : 1));
        if (found.isEmpty()) {
            QCOMPARE(status("dev_info_lable"), QStringLiteral("未检测到升级设备|color:red"));
            QCOMPARE(edit("dev_pid_edit"), QString());
            QCOMPARE(edit("dev_vid_edit"), QString());
            QCOMPARE(w->orv_dll.dev_drv, QString());
        } else {
            QCOMPARE(status("dev_info_lable"), QStringLiteral("检测到设备|color:blue"));
            QCOMPARE(edit("dev_pid_edit"), QStringLiteral("DEVCHIP"));
            QCOMPARE(edit("dev_vid_edit"), QStringLiteral("DEVFW"));
            QCOMPARE(cap.lines().last(), QStringLiteral("findded usb drv: ") + found);
        }
    }

    void upgrade_without_image()
    {
        // The press must clear the last result even when it goes no further. The device on D
        // matches, so the absent image is the only thing that can stop the upgrade.
        get<QLabel>("success_label")->setText(QStringLiteral("old"));
        device_on('D', "CHIP1", "FW1");
        click("updata_button");
        QCOMPARE(get<QLabel>("success_label")->text(), QString());
        QCOMPARE(status("ufw_info_label"), QStringLiteral("请加载升级文件|color:red"));
        QCOMPARE(fw->query_calls, 0);
        QCOMPARE(fw->load_calls, 0);
        QCOMPARE(fw->upgrade_calls, 0);
    }

    // What "升级" finds at the lock's path. A file left there by an instance
    // that is gone (killed) or by anyone else keeps nobody out, whatever it
    // holds: "升级" takes the lock and upgrades, and the file stays. So does
    // an older version's lock of one user's instances, held meanwhile: it is
    // another file, and nothing reads it. Another instance that runs and
    // holds the lock refuses the press: no library function is called,
    // "升级出错!" and one line naming that process; once it is done, "升级"
    // upgrades again.
    void lock_at_the_press_data()
    {
        QTest::addColumn<QString>("holder"); // how the file came there
        QTest::addColumn<QByteArray>("content"); // "file": what it holds
        QTest::newRow("empty") << "file" << QByteArray();
        QTest::newRow("3 bytes") << "file" << QByteArray("424");
        QTest::newRow("garbage") << "file" << QByteArray("\xff\xfe\0\x01garbage\n\n\n\x7f", 14);
        QTest::newRow("an older version's, held") << "older version" << QByteArray();
        QTest::newRow("a killed instance's") << "killed" << QByteArray();
        QTest::newRow("a live instance's") << "live" << QByteArray();
    }

    // Every row ends in the same checks of one successful upgrade. Only the live holder adds a
    // refused press before them, and since the counter must then still be 1, that press cannot
    // have upgraded.
    void lock_at_the_press()
    {
        QFETCH(QString, holder);
        QFETCH(QByteArray, content);
        load_image();
        device_on('D', "CHIP1", "FW1");
        // A result of 0 alone shows no success text; the double must also report 100, so each test
        // that expects "升级成功!" scripts it.
        fw->progress_count = 1;
        fw->progress[0] = 100;
        get<QLabel>("success_label")->setText(QStringLiteral("old"));
        const QString path = upgrade_lock::path();
        other_instance other;
        // An older version's lock: the user's own, in the runtime folder.
        const QString old_path = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR"))
                                     .filePath(QStringLiteral("orv_upgrade_tool-%1.lock").arg(qEnvironmentVariable("USER")));
        std::unique_ptr<QLockFile> old_lock;
        if (holder == QLatin1String("file")) {
            QVERIFY(write_file(path, content));
        } else if (holder == QLatin1String("older version")) {
            // The pointer lives to the end of the function, which keeps the older lock held during
            // the press and the comparison of its content.
            old_lock = std::make_unique<QLockFile>(old_path);
            QVERIFY(old_lock->tryLock(0));
            // QLockFile has written its own data into the file; it is kept to show later that the
            // press did not alter it.
            content = read_file(old_path);
        } else {
            QVERIFY(other.hold());
            if (holder == QLatin1String("killed"))
                QVERIFY(other.kill());
        }

        // Taken after load_image(), so its calls do not count.
        const int calls = library_calls();
        stdout_capture cap;
        click("updata_button");
        if (holder == QLatin1String("live")) {
            QCOMPARE(library_calls(), calls);
            QCOMPARE(status("success_label"), QStringLiteral("升级出错!|color:red"));
            // The refusal goes to success_label alone and leaves the image's status as it was.
            QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
            const QStringList lines = cap.lines();
            QCOMPARE(lines.size(), 1);
            // Must be built while the holder runs, since its process number is lost afterwards.
            // The text stops after the program's name, and the end of the line is checked apart,
            // which leaves open what stands in between.
            const QString expected =
                QStringLiteral("升级出错! another upgrade is running: process %1 (upgrade_lock_holder").arg(other.pid());
            QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
            QVERIFY2(lines[0].endsWith(QStringLiteral(" holds the lock ") + QDir::toNativeSeparators(path)),
                     qPrintable(lines[0]));
            QVERIFY(other.release());
            click("updata_button");
        }
        QCOMPARE(fw->upgrade_calls, 1);
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
        QVERIFY(QFileInfo::exists(path));
        // Asked from another process, so it shows that the lock was really let go after the
        // upgrade although its file is still there.
        QCOMPARE(other_instance::probe(), QStringLiteral("free"));
        if (holder == QLatin1String("older version")) {
            QCOMPARE(read_file(old_path), content);
        } else if (holder == QLatin1String("file")) {
#ifndef _WIN32
            // Read, never written: the kernel names the holder.
            QCOMPARE(read_file(path), content);
#endif
        }
    }

    // A folder or a link at the lock's path is no lock file: "升级" neither
    // follows nor removes it, calls no library function and says what to
    // remove; once it is gone, "升级" upgrades.
    void lock_path_not_a_file_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("what"); // as the refusal names it
        QTest::newRow("folder") << "folder" << "a folder";
        QTest::newRow("link to a file") << "link" << "a symbolic link";
        QTest::newRow("dangling link") << "dangling link" << "a symbolic link";
    }

    void lock_path_not_a_file()
    {
        QFETCH(QString, kind);
        QFETCH(QString, what);
        const QString path = upgrade_lock::path();
        // The row's name makes the target differ from row to row, and the comma and blanks in it
        // test that the path is handled whole.
        const QString target = temp.path() + QStringLiteral("/lock target, ") + QTest::currentDataTag();
        // Whatever this row leaves goes, also when it fails.
        const auto tidy = qScopeGuard([&] {
            // QFile::remove() deletes a link and not what it points to, and it fails on a folder,
            // which the next call clears with its content. The target is removed by its own name.
            QFile::remove(path);
            QDir(path).removeRecursively();
            QFile::remove(target);
        });
        // The lock file an earlier upgrade made.
        QFile::remove(path);
        if (kind == QLatin1String("folder")) {
            // The inner folder is the witness that the press did not empty or replace the outer
            // one.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else {
#ifdef Q_OS_WIN
            QSKIP("QFile::link makes a shortcut on Windows, no link");
#endif
            // The dangling row makes no target. Opening the lock through such a link with
            // permission to create would make one, which the check after the press would find.
            if (kind == QLatin1String("link"))
                QVERIFY(write_file(target, "TARGET"));
            QVERIFY(QFile::link(target, path));
        }
        load_image();
        device_on('D', "CHIP1", "FW1");
        fw->progress_count = 1;
        fw->progress[0] = 100;

        const int calls = library_calls();
        stdout_capture cap;
        click("updata_button");
        QCOMPARE(library_calls(), calls);
        QCOMPARE(status("success_label"), QStringLiteral("升级出错!|color:red"));
        // Compares the complete output, so the refusal must be the only line and must name the
        // path and the kind of thing found there.
        QCOMPARE(cap.lines(), QStringList{QStringLiteral("升级出错! the lock %1 is %2, not a file: remove it")
                                              .arg(QDir::toNativeSeparators(path), what)});
        if (kind == QLatin1String("folder")) {
            QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
            // rmdir() takes only empty folders, so its success also shows that the press put
            // nothing beside "inside". The path is then free for the second press.
            QVERIFY(QDir(path).rmdir(QStringLiteral("inside")) && QDir().rmdir(path));
        } else {
            // The link must still be there and lead to the same place.
            QCOMPARE(QFileInfo(path).symLinkTarget(), target);
            if (kind == QLatin1String("link"))
                QCOMPARE(read_file(target), QByteArray("TARGET"));
            else
                QVERIFY(!QFileInfo::exists(target));
            QVERIFY(QFile::remove(path));
        }

        // The same window and script are used again, so removing the obstacle is all that was
        // needed.
        click("updata_button");
        QCOMPARE(fw->upgrade_calls, 1);
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
    }

    // A lock file this user may not open, or a lock folder it may not make
    // the file in: the press is refused for that reason, not as if another
    // upgrade ran.
    void lock_closed_to_the_user_data()
    {
        QTest::addColumn<bool>("folder"); // the folder, else the file
        QTest::newRow("lock file closed") << false;
        QTest::newRow("lock folder closed") << true;
    }

    void lock_closed_to_the_user()
    {
        QFETCH(bool, folder);
#ifdef Q_OS_WIN
        QSKIP("no modes to take the read permission away");
#else
        if (::geteuid() == 0)
            QSKIP("root opens any file (test_window_unprivileged runs this as nobody)");
#endif
        // Kept for the guard below, because the folder row points the variable at another folder
        // and the later tests need the suite's own.
        const QByteArray lock_dir = qgetenv("ORV_LOCK_DIR");
        const QString closed = temp.path() + QStringLiteral("/closed");
        QString path = upgrade_lock::path();
        const QFile::Permissions open_to_the_user = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        // The guard holds path by reference and so works on whichever lock path the row used last.
        // The folder's permissions come back before the file is removed, as deleting needs write
        // permission on the folder. Calls on a path that does not exist just fail.
        const auto give_back = qScopeGuard([&] {
            qputenv("ORV_LOCK_DIR", lock_dir);
            QFile::setPermissions(closed, open_to_the_user);
            QFile::setPermissions(path, open_to_the_user);
            QFile::remove(path);
        });
        load_image();
        device_on('D', "CHIP1", "FW1");
        const int calls = library_calls();
        stdout_capture cap;
        QString expected;
        if (folder) {
            QVERIFY(QDir().mkdir(closed));
            // Without write permission the folder can still be entered and listed, so the failure
            // comes from making the file and not from finding the folder.
            QVERIFY(QFile::setPermissions(closed, QFile::ReadOwner | QFile::ExeOwner));
            qputenv("ORV_LOCK_DIR", QFile::encodeName(closed));
            // path() follows the variable at each call, so it has to be asked again; the
            // comparison below makes sure that the change took effect.
            path = upgrade_lock::path();
            QCOMPARE(QFileInfo(path).absolutePath(), closed);
            expected = QStringLiteral("升级出错! cannot make the lock %1: permission denied: this user may not make "
                                      "files in the folder %2; ")
                           .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(closed));
        } else {
            QVERIFY(write_file(path, QByteArray()));
            // Write permission stays and read permission goes, so it is the reading of an existing
            // lock that is refused.
            QVERIFY(QFile::setPermissions(path, QFile::WriteOwner));
            // Ends before the user's name, which depends on who runs the test.
            expected = QStringLiteral("升级出错! cannot open the lock %1: permission denied: it belongs to user ")
                           .arg(QDir::toNativeSeparators(path));
        }

        click("updata_button");
        QCOMPARE(library_calls(), calls);
        QCOMPARE(status("success_label"), QStringLiteral("升级出错!|color:red"));
        const QStringList lines = cap.lines();
        QVERIFY2(lines.size() == 1 && lines[0].startsWith(expected), qPrintable(lines.join('\n')));
    }

    // One lock for the machine: the system's folder for every user's locks,
    // unless ORV_LOCK_DIR names another (as private_temp does).
    void lock_lies_in_the_machines_folder()
    {
        QCOMPARE(QFileInfo(upgrade_lock::path()).absolutePath(), QDir(temp.lock_folder()).absolutePath());
        const QByteArray lock_dir = qgetenv("ORV_LOCK_DIR");
        qunsetenv("ORV_LOCK_DIR");
        const QString machine = upgrade_lock::path();
        // Put back before any comparison: a failing QCOMPARE returns at once and would leave the
        // later tests using the machine's real lock.
        qputenv("ORV_LOCK_DIR", lock_dir);
#ifdef Q_OS_WIN
        QCOMPARE(QDir::toNativeSeparators(machine),
                 QDir::toNativeSeparators(qEnvironmentVariable("ProgramData") + QStringLiteral("/orv_upgrade_tool.lock")));
#else
        QCOMPARE(machine, QStringLiteral("/run/lock/orv_upgrade_tool.lock"));
#endif
    }

    // While the library's upgrade call runs, another instance finds the lock
    // held by this process; afterwards it is free.
    void lock_held_for_the_upgrade_call()
    {
        load_image();
        device_on('D', "CHIP1", "FW1");
        // 50 marks a moment inside the library's call, at which the probe is made; 100 then lets
        // the upgrade end as a success.
        fw->progress_count = 2;
        fw->progress[0] = 50;
        fw->progress[1] = 100;
        QString during;
        // The bar changes while the library's call is still running, so the probe sees the lock as
        // it is during the upgrade. If the bar never showed 50, the text would stay empty and fail
        // the check below. The handler refers to a local variable, which holds because cleanup()
        // destroys the bar right after the test.
        connect(get<QProgressBar>("progressBar"), &QProgressBar::valueChanged, this, [&](int v) {
            if (v == 50)
                during = other_instance::probe();
        });
        click("updata_button");
        QCOMPARE(fw->upgrade_calls, 1);
        const QString expected = QStringLiteral("busy: another upgrade is running: process %1 (test_window")
                                     .arg(QCoreApplication::applicationPid());
        QVERIFY2(during.startsWith(expected), qPrintable(during));
        QCOMPARE(other_instance::probe(), QStringLiteral("free"));
    }

    // Without a loaded image "升级" asks for one whatever another instance
    // does; the lock is neither taken nor looked at.
    void refusal_without_image_comes_first()
    {
        // With the lock held elsewhere, a press that looked at it would write "升级出错!" into
        // success_label. The empty label shows that the image was checked first.
        other_instance other;
        QVERIFY(other.hold());
        click("updata_button");
        QCOMPARE(status("ufw_info_label"), QStringLiteral("请加载升级文件|color:red"));
        QCOMPARE(get<QLabel>("success_label")->text(), QString());
        QVERIFY(other.release());
    }

    void upgrade_without_device()
    {
        load_image();
        stdout_capture cap;
        click("updata_button");
        // Only the last line is compared, as the query for a device prints its own lines before
        // it.
        QCOMPARE(cap.lines().last(), QStringLiteral("请查询升级设备!"));
        QCOMPARE(status("dev_info_lable"), QStringLiteral("未检测到升级设备|color:red"));
        QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
        QCOMPARE(fw->upgrade_calls, 0);
    }

    // Forcing overrides a differing firmware identity but not a differing chip. The chip is
    // compared first, so the "checkbox:" line appears only in rows where it matched. The last row
    // is forced, which leaves the difference in case as the sole reason for its refusal.
    void identity_checks_data()
    {
        QTest::addColumn<QByteArray>("dev_pid");
        QTest::addColumn<QByteArray>("dev_vid");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("refusal"); // empty: upgrades
        QTest::addColumn<QString>("checkbox_line"); // empty: none written
        QTest::newRow("both match") << QByteArray("CHIP1") << QByteArray("FW1") << false << QString()
                                    << "checkbox:  False";
        QTest::newRow("chip mismatch") << QByteArray("CHIP2") << QByteArray("FW1") << false
                                       << QStringLiteral("芯片不匹配!") << QString();
        QTest::newRow("chip mismatch, forced") << QByteArray("CHIP2") << QByteArray("FW1") << true
                                               << QStringLiteral("芯片不匹配!") << QString();
        QTest::newRow("firmware mismatch") << QByteArray("CHIP1") << QByteArray("FW2") << false
                                           << QStringLiteral("固件不匹配!") << "checkbox:  False";
        QTest::newRow("firmware mismatch, forced") << QByteArray("CHIP1") << QByteArray("FW2") << true << QString()
                                                   << "checkbox:  True";
        QTest::newRow("chip ids differ in case") << QByteArray("chip1") << QByteArray("FW1") << true
                                                 << QStringLiteral("芯片不匹配!") << QString();
    }

    void identity_checks()
    {
        QFETCH(QByteArray, dev_pid);
        QFETCH(QByteArray, dev_vid);
        QFETCH(bool, force);
        QFETCH(QString, refusal);
        QFETCH(QString, checkbox_line);
        load_image();
        // A letter other than the first one shows that the upgrade goes to the drive where the
        // device was found.
        device_on('G', dev_pid, dev_vid);
        get<QCheckBox>("fource_update_checkBox")->setChecked(force);

        stdout_capture cap;
        click("updata_button");
        const QStringList lines = cap.lines();
        QCOMPARE(lines.contains(checkbox_line), !checkbox_line.isEmpty());
        // Counts by the beginning of the line, so a line with the wrong value, or a second one, is
        // caught as well.
        QCOMPARE(lines.filter(QStringLiteral("checkbox:")).size(), checkbox_line.isEmpty() ? 0 : 1);
        // The device's identity is shown even when the upgrade is refused.
        QCOMPARE(edit("dev_pid_edit"), QString::fromLatin1(dev_pid));
        if (refusal.isEmpty()) {
            QCOMPARE(fw->upgrade_calls, 1);
            QCOMPARE(fw->upgrade_drv, 'G');
            QCOMPARE(fw->upgrade_erase_all, false);
            QCOMPARE(fw->upgrade_reset, true);
            QCOMPARE(status("ufw_info_label"), QStringLiteral("加载成功|color:blue"));
        } else {
            QCOMPARE(fw->upgrade_calls, 0);
            QCOMPARE(status("ufw_info_label"), refusal + QStringLiteral("|color:red"));
        }
    }

    void empty_identities_compare_equal()
    {
        // Changes the script before the load, since the window takes the file's identities from it
        // then.
        put_id(fw->ufw_pid, "");
        put_id(fw->ufw_vid, "");
        load_image();
        // An empty identity is displayed as "None", while the device's is empty too; the upgrade
        // must go through all the same.
        QCOMPARE(edit("ufw_pid_edit"), QStringLiteral("None"));
        device_on('D', "", "");
        click("updata_button");
        QCOMPARE(fw->upgrade_calls, 1);
    }

    void file_deleted_before_upgrade()
    {
        const QString path = load_image();
        device_on('D', "CHIP1", "FW1");
        QVERIFY(QFile::remove(path));
        click("updata_button");
        // The reload finds no file and leaves the chip identity empty, which does not equal the
        // device's "CHIP1". That is why a missing file is reported as a chip mismatch.
        QCOMPARE(status("ufw_info_label"), QStringLiteral("芯片不匹配!|color:red"));
        QCOMPARE(edit("ufw_check_edit"), QString());
        QCOMPARE(edit("ufw_pid_edit"), QString());
        QCOMPARE(edit("ufw_vid_edit"), QString());
        QCOMPARE(edit("FileEdit"), path);
        QCOMPARE(fw->upgrade_calls, 0);
    }

    // The reload right before the upgrade decides, not what was shown after
    // the dialog.
    void file_changed_before_upgrade_data()
    {
        QTest::addColumn<QByteArray>("dev_pid");
        QTest::addColumn<bool>("upgrades");
        QTest::newRow("device matches the new content") << QByteArray("CHIP-B") << true;
        QTest::newRow("device matches the old content") << QByteArray("CHIP-A") << false;
    }

    void file_changed_before_upgrade()
    {
        QFETCH(QByteArray, dev_pid);
        QFETCH(bool, upgrades);
        // Lets the identities follow the bytes of the file instead of the fixed "CHIP1" and "FW1",
        // so that rewriting the file changes them.
        fw->ids_from_image = true;
        const QString path = make_file(QStringLiteral("changing.ufw"), image_with_ids("CHIP-A", "FW-1"));
        choose(path);
        QCOMPARE(edit("ufw_pid_edit"), QStringLiteral("CHIP-A"));
        QVERIFY(write_file(path, image_with_ids("CHIP-B", "FW-2")));
        // The firmware identity fits the new content in both rows, so the chip alone decides.
        device_on('E', dev_pid, "FW-2");

        click("updata_button");
        QCOMPARE(edit("ufw_pid_edit"), QStringLiteral("CHIP-B"));
        QCOMPARE(edit("ufw_vid_edit"), QStringLiteral("FW-2"));
        QCOMPARE(fw->upgrade_calls, upgrades ? 1 : 0);
        if (!upgrades)
            QCOMPARE(status("ufw_info_label"), QStringLiteral("芯片不匹配!|color:red"));
    }

    // Success needs both a result of 0 and a reported 100. An error after 100 is still an error,
    // and 0 without 100 shows neither text, which status() gives as "|".
    void upgrade_result_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<std::vector<uint32_t>>("progress");
        QTest::addColumn<int>("rc");
        QTest::addColumn<QString>("result");     // success_label as "text|style"
        QTest::addColumn<QList<int>>("bar_values"); // values the bar took, in order
        // The enum goes through the table as int, which QtTest can store without a further
        // declaration, and is cast back in the test.
        const int same = int(fw_double_thread::same);
        const int other = int(fw_double_thread::other);
        const QString ok = QStringLiteral("升级成功!|color:green");
        const QString failed = QStringLiteral("升级出错!|color:red");

        // The reported 0 is missing from the expected values because the bar already stands at 0
        // and valueChanged is sent only for a change.
        QTest::newRow("success") << same << std::vector<uint32_t>{0, 50, 100} << 0 << ok << QList<int>{50, 100};
        QTest::newRow("error after 100") << same << std::vector<uint32_t>{100} << 4 << failed << QList<int>{100};
        QTest::newRow("0 without 100") << same << std::vector<uint32_t>{30} << 0 << QStringLiteral("|")
                                       << QList<int>{30};
        // 101 is above the bar's maximum, and the two large values would turn negative in a 32-bit
        // int: 4294967295 becomes -1. None of them may move the bar from 20.
        QTest::newRow("out of range ignored")
            << same << std::vector<uint32_t>{20, 101, 4294967295u, 2147483648u} << 0 << QStringLiteral("|")
            << QList<int>{20};
        QTest::newRow("other thread, success") << other << std::vector<uint32_t>{40, 100} << 0 << ok
                                               << QList<int>{40, 100};
        QTest::newRow("other thread, error after 100")
            << other << std::vector<uint32_t>{10, 100} << 6 << failed << QList<int>{10, 100};
    }

    void upgrade_result()
    {
        QFETCH(int, mode);
        QFETCH(std::vector<uint32_t>, progress);
        QFETCH(int, rc);
        QFETCH(QString, result);
        QFETCH(QList<int>, bar_values);
        load_image();
        device_on('D', "CHIP1", "FW1");
        fw->callback_thread = static_cast<fw_double_thread>(mode);
        fw->upgrade_result = rc;
        // The count has to match what is copied, and a row must not hold more values than
        // fw->progress has room for.
        fw->progress_count = static_cast<int>(progress.size());
        std::copy(progress.begin(), progress.end(), fw->progress);

        QProgressBar *bar = get<QProgressBar>("progressBar");
        QList<int> seen;
        bool off_gui_thread = false;
        // A direct connection runs the handler in the thread that changed the bar, so
        // currentThread() tells where that happened. Widgets may be touched only in the GUI
        // thread, also when the library reports its progress from another one.
        connect(bar, &QProgressBar::valueChanged, this, [&](int v) {
            off_gui_thread = off_gui_thread || QThread::currentThread() != qApp->thread();
            seen << v;
        }, Qt::DirectConnection);
        stdout_capture cap;
        click("updata_button");
        // Read without running the event loop first, so progress from another thread must have
        // reached the bar before the click returned.
        QCOMPARE(seen, bar_values);
        QCOMPARE(status("success_label"), result);
        QCOMPARE(fw->progress_sent, int(progress.size()));
        QVERIFY(!off_gui_thread);
        const QStringList lines = cap.lines();
        // The error line with its code must appear for a nonzero result and must be absent for 0.
        QCOMPARE(lines.contains(QStringLiteral("升级出错! err=%1").arg(rc)), rc != 0);
        QVERIFY(lines.contains(QStringLiteral("ORV_upgradeDevice'D'= %1").arg(rc)));

        // Nothing arrives late: the result text stays once the loop runs again.
        QTest::qWait(50);
        QCOMPARE(status("success_label"), result);
        QCOMPARE(seen, bar_values);
    }

    void refusal_text_stays_through_later_upgrade()
    {
        load_image();
        // "FW2" against the file's "FW1" refuses the first press, and forcing lets the second one
        // pass, so the old refusal text would be the one thing left over.
        device_on('D', "CHIP1", "FW2");
        click("updata_button");
        QCOMPARE(status("ufw_info_label"), QStringLiteral("固件不匹配!|color:red"));

        fw->progress_count = 1;
        fw->progress[0] = 100;
        get<QCheckBox>("fource_update_checkBox")->setChecked(true);
        click("updata_button");
        QCOMPARE(fw->upgrade_calls, 1);
        QCOMPARE(status("success_label"), QStringLiteral("升级成功!|color:green"));
        QCOMPARE(status("ufw_info_label"), QStringLiteral("固件不匹配!|color:red"));

        // The bar keeps its last value into the next upgrade.
        fw->progress_count = 0;
        // No progress is reported this time, so the bar still shows the 100 of the upgrade before,
        // and the result label is cleared and stays empty.
        click("updata_button");
        QCOMPARE(fw->upgrade_calls, 2);
        QCOMPARE(get<QProgressBar>("progressBar")->value(), 100);
        QCOMPARE(get<QLabel>("success_label")->text(), QString());
    }
};

// Widgets need a QApplication; a QCoreApplication would not do. The .moc file is included after
// the class because Q_OBJECT is used in a .cpp file here.
ORV_QTEST_MAIN(test_window, QApplication)
#include "test_window.moc"
