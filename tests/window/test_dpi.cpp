// The window's texts at the display scalings of common laptops (100 %,
// 125 %, 150 %, 200 %): every text of the form and every status text the
// window shows must fit the widget it is shown in. The fonts follow the
// display's DPI; the form's fixed geometry only follows it with Qt's high-DPI
// scaling, which prepare_application() turns on.
//
// The scale factor is fixed when the QApplication is made, and of the
// platforms only xcb derives one from QT_FONT_DPI, so each factor is measured
// in a process of its own: this test starts itself again under xvfb-run, once
// per DPI, and the started process measures the form (built with the
// window's own Ui_MainWindow) on that virtual display.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOption>
#include <QtTest>

#include <cstdio>
#include <memory>

#include "app_setup.h"
#include "run_program.h"
#include "ui_orv_updata.h"
#include "window_probe.h"

namespace {

// Set in the environment of the started processes: they measure.
const char measure_var[] = "ORV_DPI_MEASURE";

// Settings of the caller's environment that would change the factor measured.
const char *const scaling_vars[] = {
    "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
    "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_DEVICE_PIXEL_RATIO",
};

QString scaling_name(int dpi)
{
    return QStringLiteral("scale factor %1 (QT_FONT_DPI=%2)").arg(dpi / 96.0).arg(dpi);
}

// The rectangle the widget's style draws `text` in.
QRect text_room(QWidget *w, const QString &text)
{
    if (auto *cb = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(cb);
        opt.text = text;
        opt.iconSize = cb->iconSize();
        return cb->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, cb);
    }
    if (auto *b = qobject_cast<QPushButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = text;
        opt.iconSize = b->iconSize();
        if (b->isDefault())
            opt.features |= QStyleOptionButton::DefaultButton;
        if (b->autoDefault())
            opt.features |= QStyleOptionButton::AutoDefaultButton;
        return b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
    }
    if (auto *l = qobject_cast<QLabel *>(w)) {
        const int m = l->margin();
        return l->contentsRect().adjusted(m, m, -m, -m);
    }
    qFatal("no text room known for %s", qPrintable(w->objectName()));
    return QRect();
}

// What does not fit when `text` is shown in `w`, or empty.
QString misfit(QWidget *w, const QString &text)
{
    const QFontMetrics fm = w->fontMetrics();
    const QRect room = text_room(w, text);
    const int width = fm.horizontalAdvance(text);
    QStringList problems;
    if (width > room.width())
        problems << QStringLiteral("needs %1 px wide, has %2").arg(width).arg(room.width());
    if (fm.height() > room.height())
        problems << QStringLiteral("needs %1 px high, has %2").arg(fm.height()).arg(room.height());
    if (problems.isEmpty())
        return QString();
    return QStringLiteral("\"%1\" is cut in %2 (%3): %4")
        .arg(text, w->objectName(), QLatin1String(w->metaObject()->className()), problems.join(QStringLiteral(", ")));
}

// A group box title must stay inside its box and clear of the box's widgets.
QString title_misfit(QGroupBox *g)
{
    QStyleOptionGroupBox opt;
    opt.initFrom(g);
    opt.text = g->title();
    opt.textAlignment = g->alignment();
    opt.lineWidth = 1;
    opt.midLineWidth = 0;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    // The style sizes the title's rectangle to the text itself; what can cut
    // it is the box's edge or a widget placed over it.
    QStringList problems;
    if (!g->rect().contains(title))
        problems << QStringLiteral("title %1x%2 at (%3,%4) leaves the %5x%6 box")
                        .arg(title.width()).arg(title.height()).arg(title.x()).arg(title.y())
                        .arg(g->width()).arg(g->height());
    for (QWidget *child : g->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->geometry().intersects(title))
            problems << QStringLiteral("title (bottom %1, right %2) covers %3 at (%4,%5)")
                            .arg(title.bottom()).arg(title.right())
                            .arg(child->objectName()).arg(child->x()).arg(child->y());
    }
    if (problems.isEmpty())
        return QString();
    return QStringLiteral("title \"%1\" of %2 is cut: %3")
        .arg(g->title(), g->objectName(), problems.join(QStringLiteral(", ")));
}

} // namespace

// Runs in the started process: the form on a display at one DPI.
class form_texts : public QObject
{
    Q_OBJECT

    std::unique_ptr<QMainWindow> window;
    Ui_MainWindow ui;
    int dpi = 0;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        dpi = qEnvironmentVariableIntValue("QT_FONT_DPI");
        QVERIFY2(dpi > 0, "QT_FONT_DPI is not set");
        window = std::make_unique<QMainWindow>();
        ui.setupUi(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));

        // The display must really be at that DPI, scaled by Qt or not;
        // otherwise the checks below would measure some other scaling.
        const qreal effective = window->logicalDpiY() * window->devicePixelRatioF();
        QVERIFY2(qAbs(effective - dpi) < 1,
                 qPrintable(QStringLiteral("wanted %1, the window has %2 dpi at device pixel ratio %3")
                                .arg(scaling_name(dpi)).arg(window->logicalDpiY()).arg(window->devicePixelRatioF())));
    }

    // Every text the form itself gives its labels, buttons and check box.
    void form_text_fits_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("text");
        int rows = 0;
        for (QWidget *w : window->findChildren<QWidget *>()) {
            QString text;
            if (auto *l = qobject_cast<QLabel *>(w))
                text = l->text();
            else if (auto *b = qobject_cast<QAbstractButton *>(w))
                text = b->text();
            if (text.isEmpty())
                continue;
            QTest::addRow("%s: %s", qPrintable(w->objectName()), qPrintable(text)) << w->objectName() << text;
            ++rows;
        }
        QVERIFY2(rows >= 12, qPrintable(QStringLiteral("only %1 texts found in the form").arg(rows)));
    }

    void form_text_fits()
    {
        QFETCH(QString, widget);
        QFETCH(QString, text);
        const QString problem = misfit(widget_named<QWidget>(window.get(), qPrintable(widget)), text);
        QVERIFY2(problem.isEmpty(), qPrintable(scaling_name(dpi) + QStringLiteral(": ") + problem));
    }

    void group_title_fits_data()
    {
        QTest::addColumn<QString>("box");
        for (QGroupBox *g : window->findChildren<QGroupBox *>())
            QTest::addRow("%s", qPrintable(g->objectName())) << g->objectName();
    }

    void group_title_fits()
    {
        QFETCH(QString, box);
        const QString problem = title_misfit(widget_named<QGroupBox>(window.get(), qPrintable(box)));
        QVERIFY2(problem.isEmpty(), qPrintable(scaling_name(dpi) + QStringLiteral(": ") + problem));
    }

    // Every status text the window puts into its labels.
    void status_text_fits_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        const struct
        {
            const char *label;
            const char *text;
        } rows[] = {
            {"ufw_info_label", "请加载升级文件"},
            {"ufw_info_label", "加载成功"},
            {"ufw_info_label", "文件出错"},
            {"ufw_info_label", "芯片不匹配!"},
            {"ufw_info_label", "固件不匹配!"},
            {"dev_info_lable", "设备未接入"},
            {"dev_info_lable", "未检测到升级设备"},
            {"dev_info_lable", "检测到设备"},
            {"success_label", "升级成功!"},
            {"success_label", "升级出错!"},
            {"boot_info_label", "进入boot成功"},
            {"boot_info_label", "进入boot失败"},
            {"boot_info_label", "mcu 进入boot成功"},
            {"boot_info_label", "mcu 进入boot失败"},
        };
        for (const auto &r : rows)
            QTest::addRow("%s: %s", r.label, r.text) << QString::fromLatin1(r.label) << QString::fromUtf8(r.text);
    }

    void status_text_fits()
    {
        QFETCH(QString, label);
        QFETCH(QString, text);
        QLabel *l = widget_named<QLabel>(window.get(), qPrintable(label));
        l->setText(text);
        const QString problem = misfit(l, text);
        QVERIFY2(problem.isEmpty(), qPrintable(scaling_name(dpi) + QStringLiteral(": ") + problem));
    }
};

// Runs in the test's own process: starts the measuring process per DPI.
class scalings : public QObject
{
    Q_OBJECT

    QString xvfb_run;

private slots:
    void initTestCase()
    {
        xvfb_run = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfb_run.isEmpty())
            QSKIP("xvfb-run not found: the display-scaling check needs a virtual X display (Debian packages xvfb and xauth)");
    }

    void texts_fit_data()
    {
        QTest::addColumn<int>("dpi");
        QTest::newRow("100 %") << 96;
        QTest::newRow("125 %") << 120;
        QTest::newRow("150 %") << 144;
        QTest::newRow("200 %") << 192;
    }

    void texts_fit()
    {
        QFETCH(int, dpi);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : scaling_vars)
            env.remove(QLatin1String(var));
        env.insert(QLatin1String(measure_var), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_FONT_DPI"), QString::number(dpi));
        // Widgets need neither OpenGL nor a desktop bus here; left on, Mesa's
        // GLX and Qt's bus thread keep memory to the end that LeakSanitizer
        // reports.
        env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));

        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        run_options options;
        options.env = env;
        // -a looks for a free display from -n on; a start of our own keeps
        // test processes running side by side from racing for the same one.
        const int first_display = 100 + int(QCoreApplication::applicationPid() % 400);
        const QString not_started =
            start_program(p, xvfb_run,
                          {QStringLiteral("-a"), QStringLiteral("-n"), QString::number(first_display),
                           QStringLiteral("-s"), QStringLiteral("-screen 0 1600x1200x24"),
                           QCoreApplication::applicationFilePath(), QStringLiteral("-silent")},
                          options);
        QVERIFY2(not_started.isEmpty(), qPrintable(not_started));
        if (!p.waitForFinished(120000)) {
            // xvfb-run stops its server on a termination request, not on a kill.
            p.terminate();
            if (!p.waitForFinished(10000)) {
                p.kill();
                p.waitForFinished(30000);
            }
            QFAIL(qPrintable(QStringLiteral("%1: the measuring process did not end within 120 s:\n%2")
                                 .arg(scaling_name(dpi), QString::fromUtf8(p.readAll()))));
        }
        if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return;
        // QtTest shortens long failure messages: the measuring process's own
        // lines, one failure per cut text, go out whole before the verdict.
        const QByteArray out = p.readAll();
        std::fprintf(stdout, "--- measuring process at %s ---\n%s--- end ---\n", qPrintable(scaling_name(dpi)),
                     out.constData());
        std::fflush(stdout);
        const int cut = QString::fromUtf8(out).count(QStringLiteral("FAIL!  :"));
        QFAIL(qPrintable(p.exitStatus() == QProcess::NormalExit
                             ? QStringLiteral("%1: %2 texts do not fit (listed above)").arg(scaling_name(dpi)).arg(cut)
                             : QStringLiteral("%1: the measuring process crashed (output above)").arg(scaling_name(dpi))));
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(measure_var)) {
        prepare_application();
        QApplication app(argc, argv);
        form_texts t;
        return QTest::qExec(&t, argc, argv);
    }
    QCoreApplication app(argc, argv);
    scalings t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_dpi.moc"
