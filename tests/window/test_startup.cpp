// Start-up of the real orv_upgrade_tool process in prepared folders: without
// a usable firmware library it reports the cause and ends by itself, with no
// window; with one it shows its window and keeps running.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "qtest_report.h"
#include "run_program.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

const QString lib_name = QStringLiteral("orv_firmware_upgrade_x64.dll");

struct tool_run
{
    run_result::ended how = run_result::ended::not_started;
    int exit_code = -1;
    QStringList out;
    QString err; // its standard error, or why the run failed
};

// Runs the tool in `dir`; a process that has not ended after `wait_ms` is
// killed and reported as not ended.
tool_run run_tool(const QString &dir, int wait_ms)
{
    run_options options;
    options.dir = dir;
    options.timeout_ms = wait_ms;
    const run_result r = run_program(QStringLiteral(ORV_TOOL_PATH), QStringList(), options);
    tool_run t;
    t.how = r.how;
    t.exit_code = r.code;
    // Windows ends lines with CR LF.
    t.out = QString::fromUtf8(r.out).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    t.err = QString::fromUtf8(r.err);
    return t;
}

} // namespace

class test_startup : public QObject
{
    Q_OBJECT

private slots:
    // advice "put": the folder lacks a usable library of that name (absent,
    // or without the five functions); "unloadable": a file is there but the
    // system cannot load it or a library it needs; "machine": a library for
    // another machine than the tool's; "replace": a folder or a FIFO stands
    // where the library should be. Each text comes in Chinese first, on
    // a line of its own, then in English.
    void library_unusable_data()
    {
        QTest::addColumn<QString>("variant"); // file copied in as the library, or "" / "garbage"
        QTest::addColumn<QString>("beside");  // a file copied beside it, or ""
        QTest::addColumn<int>("machine");     // written into the copy's PE header, or 0
        QTest::addColumn<QString>("cause");   // text stderr must name
        QTest::addColumn<QString>("advice");
        QTest::newRow("no library") << QString() << QString() << 0 << lib_name << "put";
        QTest::newRow("garbage file") << QStringLiteral("garbage") << QString() << 0 << lib_name << "unloadable";
#ifdef _WIN32
        // The system's text for error 126, which is also what a present
        // library gives whose own imports are missing.
        const QString not_found = qt_error_string(126).trimmed().remove(QRegularExpression(QStringLiteral("\\.+$")));
        QTest::newRow("needs a library that is absent")
            << QStringLiteral(NEEDS_ABSENT_PATH) << QString() << 0 << not_found << "unloadable";
        // Found beside it: the library loads, and lacks the five functions.
        QTest::newRow("needs a library that sits beside it")
            << QStringLiteral(NEEDS_ABSENT_PATH) << QStringLiteral(ABSENT_DEPENDENCY_PATH) << 0
            << QStringLiteral("lacks the function ORV_loadUfwData") << "put";
        QTest::newRow("a 32-bit library") << QStringLiteral(FW_DOUBLE_PATH) << QString() << 0x014c
                                          << QStringLiteral("a library for 32-bit x86") << "machine";
        QTest::newRow("an ARM64 library") << QStringLiteral(FW_DOUBLE_PATH) << QString() << 0xaa64
                                          << QStringLiteral("a library for ARM64") << "machine";
#else
        const QString dependency = QFileInfo(QStringLiteral(ABSENT_DEPENDENCY_PATH)).fileName();
        QTest::newRow("needs a library that is absent")
            << QStringLiteral(NEEDS_ABSENT_PATH) << QString() << 0 << dependency << "unloadable";
#endif
        QTest::newRow("lacks ORV_upgradeDevice")
            << QStringLiteral(FW_DOUBLE_NO_UPGRADE_PATH) << QString() << 0 << QStringLiteral("ORV_upgradeDevice")
            << "put";
        // Never loaded; a FIFO is not waited for.
        QTest::newRow("a folder") << QStringLiteral("folder") << QString() << 0
                                  << QStringLiteral("is not a library file (it is a folder)") << "replace";
#ifndef _WIN32
        QTest::newRow("a FIFO") << QStringLiteral("fifo") << QString() << 0
                                << QStringLiteral("is not a library file (it is not a regular file)") << "replace";
#endif
    }

    void library_unusable()
    {
        QFETCH(QString, variant);
        QFETCH(QString, beside);
        QFETCH(int, machine);
        QFETCH(QString, cause);
        QFETCH(QString, advice);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString lib = dir.filePath(lib_name);
        if (variant == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(lib));
        } else if (variant == QLatin1String("fifo")) {
#ifndef _WIN32
            QVERIFY(::mkfifo(QFile::encodeName(lib).constData(), 0600) == 0);
#endif
        } else if (variant == QLatin1String("garbage")) {
            QFile f(lib);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.write(QByteArray("MZ this is not a loadable library\n").repeated(64)) > 0);
        } else if (!variant.isEmpty()) {
            QVERIFY(QFile::copy(variant, lib));
        }
        if (machine != 0) {
            // The COFF header's Machine field, where the MZ header points.
            QFile f(lib);
            QVERIFY(f.open(QIODevice::ReadWrite));
            const QByteArray head = f.read(0x40);
            QVERIFY(head.size() == 0x40 && head.startsWith("MZ"));
            const auto pe = qFromLittleEndian<quint32>(head.constData() + 0x3c);
            const uchar field[2] = {uchar(machine & 0xff), uchar(machine >> 8)};
            QVERIFY(f.seek(pe + 4) && f.write(reinterpret_cast<const char *>(field), 2) == 2);
        }
        if (!beside.isEmpty())
            QVERIFY(QFile::copy(beside, dir.filePath(QFileInfo(beside).fileName())));

        // Generous bound: the process must end by itself, not sit in an event loop.
        const tool_run r = run_tool(dir.path(), 30000);
        QVERIFY2(r.how != run_result::ended::timed_out, "the tool kept running without a usable library");
        QVERIFY2(r.how == run_result::ended::normally, qPrintable(r.err));
        QVERIFY(r.exit_code != 0);
        QCOMPARE(r.out, QStringList{QStringLiteral("orv_lib_path = ./") + lib_name});
        QVERIFY2(r.err.contains(cause), qPrintable(r.err));
        // Where it looked and what to do. The tool's own folder holds a
        // library of that name too; it must not have been taken instead.
        const QString native_dir = QDir::toNativeSeparators(dir.path());
        QVERIFY2(r.err.contains(QStringLiteral(" folder %1").arg(native_dir)), qPrintable(r.err));
        const QString put = QStringLiteral("Put the vendor's %1 into that folder").arg(lib_name);
        // Chinese first, naming the folder too; English on the next line,
        // the last one (Qt may have warned before).
        const QStringList lines = QString(r.err).remove(QLatin1Char('\r')).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 2, qPrintable(r.err));
        const QString zh_line = lines[lines.size() - 2];
        const QString en_line = lines.last();
        const QString zh = advice == QLatin1String("put")       ? QStringLiteral("请把厂商提供的 %1 放到该文件夹").arg(lib_name)
                           : advice == QLatin1String("machine") ? QStringLiteral("需要 64 位的 %1。").arg(lib_name)
                           : advice == QLatin1String("replace") ? QStringLiteral("请用厂商提供的 %1 替换它。").arg(lib_name)
                                                                : QStringLiteral("无法加载它或它所需的库");
        QVERIFY2(zh_line.contains(zh) && zh_line.contains(native_dir), qPrintable(r.err));
        QVERIFY2(en_line.contains(cause) && en_line.contains(native_dir), qPrintable(r.err));
        QVERIFY2(!en_line.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))), qPrintable(r.err));
        if (advice == QLatin1String("put")) {
            QVERIFY2(r.err.contains(put), qPrintable(r.err));
        } else if (advice == QLatin1String("replace")) {
            QVERIFY2(en_line.contains(QStringLiteral("Put the vendor's %1 in its place.").arg(lib_name)), qPrintable(r.err));
            QVERIFY2(!r.err.contains(put) && !r.err.contains(QLatin1String("could not load")), qPrintable(r.err));
        } else if (advice == QLatin1String("machine")) {
            QVERIFY2(en_line.contains(QStringLiteral("The tool needs the 64-bit %1").arg(lib_name)), qPrintable(r.err));
            QVERIFY2(!r.err.contains(put) && !r.err.contains(QLatin1String("could not load")), qPrintable(r.err));
        } else {
#ifdef _WIN32
            const QString system = QStringLiteral("Windows");
#else
            const QString system = QStringLiteral("Linux");
#endif
            QVERIFY2(r.err.contains(QStringLiteral("the firmware library ./%1 is in the folder %2, but %3 could not load "
                                                   "it or a library it needs: ")
                                        .arg(lib_name, native_dir, system)),
                     qPrintable(r.err));
            QVERIFY2(!r.err.contains(put), qPrintable(r.err));
        }
        QVERIFY2(!r.err.contains(QLatin1String("Sanitizer")), qPrintable(r.err));
    }

    void library_usable_shows_window()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QFile::copy(QStringLiteral(FW_DOUBLE_PATH), dir.filePath(lib_name)));
        // Still running after a while: the window is up and the loop runs.
        const tool_run r = run_tool(dir.path(), 3000);
        QVERIFY2(r.how == run_result::ended::timed_out, qPrintable(r.err));
        QCOMPARE(r.out.value(0), QStringLiteral("orv_lib_path = ./") + lib_name);
    }
};

ORV_QTEST_MAIN(test_startup, QCoreApplication)
#include "test_startup.moc"
