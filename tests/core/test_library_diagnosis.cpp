// The firmware library's diagnosis, which start-up and check share: which
// file a command loads (the working folder's, --library, ORV_CALLER_DIR),
// and what stands at that path: nothing, a folder, a FIFO or a device (never
// loaded, never waited for), a file that does not load, a library for
// another machine, one without all five functions, the library itself.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <chrono>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "bounded_call.h"
#include "library_diagnosis.h"
#include "qtest_report.h"
#include "test_files.h"

Q_DECLARE_METATYPE(library_diagnosis::verdict)

namespace {

// Writes `machine` into the COFF header of the PE file at `path`.
bool set_pe_machine(const QString &path, quint16 machine)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const QByteArray head = f.read(0x40);
    if (head.size() != 0x40 || !head.startsWith("MZ"))
        return false;
    const auto pe = qFromLittleEndian<quint32>(head.constData() + 0x3c);
    const char field[2] = {char(machine & 0xff), char(machine >> 8)};
    return f.seek(pe + 4) && f.write(field, 2) == 2;
}

} // namespace

class test_library_diagnosis : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;

private slots:
    void initTestCase() { QVERIFY(tmp.isValid()); }

    void paths_data()
    {
        QTest::addColumn<QString>("given");   // --library, or empty
        QTest::addColumn<QString>("caller");  // ORV_CALLER_DIR below the test's folder, or empty: unset
        QTest::addColumn<QString>("expected"); // "<caller>/" stands for that folder
        QTest::newRow("the working folder's") << QString() << QString() << "./orv_firmware_upgrade_x64.dll";
        QTest::newRow("the working folder's, called from elsewhere")
            << QString() << "caller" << "./orv_firmware_upgrade_x64.dll";
        QTest::newRow("--library, relative") << "lib/mine.dll" << QString() << "lib/mine.dll";
        QTest::newRow("--library, from the caller's folder") << "lib/mine.dll" << "caller" << "<caller>/lib/mine.dll";
        QTest::newRow("--library, absolute") << "<caller>/abs.dll" << "elsewhere" << "<caller>/abs.dll";
    }

    void paths()
    {
        QFETCH(QString, given);
        QFETCH(QString, caller);
        QFETCH(QString, expected);
        const QString folder = tmp.filePath(QStringLiteral("caller"));
        given.replace(QLatin1String("<caller>"), folder);
        expected.replace(QLatin1String("<caller>"), folder);
        if (caller.isEmpty())
            qunsetenv("ORV_CALLER_DIR");
        else
            qputenv("ORV_CALLER_DIR", QFile::encodeName(tmp.filePath(caller)));
        const QString got = library_path(given);
        qunsetenv("ORV_CALLER_DIR");
        QCOMPARE(QDir::fromNativeSeparators(got), expected);
    }

    void verdicts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<library_diagnosis::verdict>("verdict");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("missing_function");
        using v = library_diagnosis::verdict;
        QTest::newRow("the library") << "double" << v::usable << QString() << QString();
        QTest::newRow("lacks ORV_upgradeDevice") << "no upgrade" << v::lacks_function << QString()
                                                 << "ORV_upgradeDevice";
        QTest::newRow("nothing there") << "missing" << v::missing << QString() << QString();
        QTest::newRow("not a library") << "garbage" << v::unloadable << QString() << QString();
        QTest::newRow("a folder") << "folder" << v::not_regular << "is a folder" << QString();
#ifdef _WIN32
        QTest::newRow("a 32-bit library") << "32-bit" << v::wrong_machine << QString() << QString();
#else
        QTest::newRow("a FIFO") << "fifo" << v::not_regular << "is not a regular file" << QString();
        QTest::newRow("a device") << "device" << v::not_regular << "is not a regular file" << QString();
#endif
    }

    void verdicts()
    {
        QFETCH(QString, kind);
        QFETCH(library_diagnosis::verdict, verdict);
        QFETCH(QString, refusal);
        QFETCH(QString, missing_function);

        const QString dir = tmp.filePath(kind);
        QVERIFY(QDir().mkpath(dir));
        QString path = QDir(dir).filePath(QLatin1String(library_file_name));
        if (kind == QLatin1String("double") || kind == QLatin1String("32-bit")) {
            QVERIFY(QFile::copy(QStringLiteral(FW_DOUBLE_PATH), path));
            if (kind == QLatin1String("32-bit"))
                QVERIFY(set_pe_machine(path, 0x014c));
        } else if (kind == QLatin1String("no upgrade")) {
            QVERIFY(QFile::copy(QStringLiteral(FW_DOUBLE_NO_UPGRADE_PATH), path));
        } else if (kind == QLatin1String("garbage")) {
            QVERIFY(write_file(path, "not a library at all\n"));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("device")) {
            path = QStringLiteral("/dev/zero");
        } else if (kind == QLatin1String("fifo")) {
#ifndef _WIN32
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
        }

        // A FIFO blocks whoever opens it for reading until a writer comes.
        std::unique_ptr<library_diagnosis> d;
        const bool in_time = ends_within(std::chrono::seconds(5), path, [&] {
            d = std::make_unique<library_diagnosis>(path);
            d->read_pe();
            d->load();
        });
        QVERIFY2(in_time, "the diagnosis waited for the file");

        QCOMPARE(d->what(), verdict);
        QCOMPARE(d->present(), kind != QLatin1String("missing"));
        QCOMPARE(d->refusal(), refusal);
        QCOMPARE(d->is_folder(), kind == QLatin1String("folder"));
        QCOMPARE(d->missing_function(), missing_function);
        const bool loads = verdict == library_diagnosis::verdict::usable
                           || verdict == library_diagnosis::verdict::lacks_function;
        QCOMPARE(d->loaded(), loads);
        // The loader's words name the file it tried; nothing was tried for
        // what is not a regular file.
        if (verdict == library_diagnosis::verdict::not_regular)
            QVERIFY2(d->load_error().isEmpty(), qPrintable(d->load_error()));
        else if (!loads)
            QVERIFY2(d->load_error().contains(QDir::toNativeSeparators(path)), qPrintable(d->load_error()));
        for (std::size_t i = 0; i < library_function_names.size(); ++i)
            QCOMPARE(d->functions()[i] != nullptr,
                     loads && QLatin1String(library_function_names[i]) != missing_function);
        // The headers are read where the system loads PE files, and only
        // from a regular file.
        QCOMPARE(d->pe().has_value(),
                 firmware_library::pe_machine() != 0 && d->present() && refusal.isEmpty());
        if (verdict == library_diagnosis::verdict::wrong_machine)
            QCOMPARE(d->pe()->machine, quint16(0x014c));
    }
};

ORV_QTEST_MAIN(test_library_diagnosis, QCoreApplication)
#include "test_library_diagnosis.moc"
