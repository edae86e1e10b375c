// The lock of one upgrade at a time, in this process: one holder, named; the
// file locked is the one at the path, even when it is swapped between the
// open and the lock; letting go leaves whatever stands at the path; and
// look() tells without taking it.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "private_temp.h"
#include "test_files.h"
#include "upgrade_lock.h"

namespace {

// Whether another open of the file at `path` could take its lock now, as
// another process would: flock() and LockFileEx hold per open file, so a
// second open in this process meets the lock as another process would.
bool lockable(const QString &path)
{
#ifdef _WIN32
    const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                 GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED at = {};
    at.OffsetHigh = 1;
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    if (locked) {
        at = {};
        at.OffsetHigh = 1;
        UnlockFileEx(h, 0, 1, 0, &at);
    }
    CloseHandle(h);
    return locked;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
#endif
}

} // namespace

class test_upgrade_lock : public QObject
{
    Q_OBJECT

    private_temp temp;

    QString path() const { return temp.lock_folder() + QStringLiteral("/orv_upgrade_tool.lock"); }

private slots:
    void initTestCase()
    {
        QVERIFY(temp.valid());
        QCOMPARE(upgrade_lock::path(), path());
    }

    void cleanup()
    {
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral(".old"));
        QDir(path()).removeRecursively();
    }

    // One holder at a time; the second is told who holds it.
    void one_holder()
    {
        {
            const upgrade_lock first;
            QVERIFY2(first.held(), qPrintable(first.refusal()));
            QVERIFY(!lockable(path()));
            const upgrade_lock second;
            QCOMPARE(second.status(), upgrade_lock::state::busy);
            QCOMPARE(second.holder().pid, QCoreApplication::applicationPid());
            QVERIFY2(second.refusal().startsWith(QStringLiteral("another upgrade is running: process %1 (test_upgrade_lock) of user ")
                                                     .arg(QCoreApplication::applicationPid())),
                     qPrintable(second.refusal()));
            QVERIFY(second.refusal().endsWith(QStringLiteral(" holds the lock ") + QDir::toNativeSeparators(path())));
            const upgrade_lock::report now = upgrade_lock::look();
            QCOMPARE(now.what, upgrade_lock::report::state::busy);
            QCOMPARE(now.holder.pid, QCoreApplication::applicationPid());
        }
        QVERIFY(lockable(path()));
        QCOMPARE(upgrade_lock::look().what, upgrade_lock::report::state::free);
        const upgrade_lock again;
        QVERIFY(again.held());
    }

    void swapped_between_open_and_lock_data()
    {
        QTest::addColumn<bool>("renamed"); // else removed
        QTest::newRow("renamed away, a new one made") << true;
        QTest::newRow("removed, a new one made") << false;
    }

    // The holder lets go, and the file it opened is swapped for another
    // right after this open: the lock taken is on the file at the path, the
    // one the next instance opens, not on the one that went.
    void swapped_between_open_and_lock()
    {
        QFETCH(bool, renamed);
#ifdef _WIN32
        // The removal of a file held open waits for its last handle, and no
        // file can be made under its name meanwhile.
        if (!renamed)
            QSKIP("a file held open cannot be replaced by a new one of its name");
#endif
        QVERIFY(write_file(path(), QByteArray()));
        int swaps = 0;
        const upgrade_lock lock(path(), [&] {
            if (swaps++ > 0)
                return;
            if (renamed)
                QFile::rename(path(), path() + QStringLiteral(".old"));
            else
                QFile::remove(path());
            write_file(path(), QByteArray());
        });
        QVERIFY2(lock.held(), qPrintable(lock.refusal()));
        QVERIFY(swaps >= 2);
        QVERIFY2(!lockable(path()), "the file at the lock's path is not the one locked");
        if (renamed)
            QVERIFY(lockable(path() + QStringLiteral(".old")));
    }

    // Letting go removes nothing: neither the file it held nor another that
    // stands at the path by then.
    void letting_go_leaves_the_path()
    {
        auto lock = std::make_unique<upgrade_lock>();
        QVERIFY(lock->held());
        lock.reset();
        QVERIFY(QFileInfo(path()).isFile());

#ifdef _WIN32
        // A file held open keeps its name on Windows until it is closed.
        QSKIP("no other file can take the name of one held open");
#endif
        lock = std::make_unique<upgrade_lock>();
        QVERIFY(lock->held());
        const QString other = temp.lock_folder() + QStringLiteral("/other");
        QVERIFY(write_file(other, "another holder's"));
        QVERIFY(QFile::remove(path()) && QFile::rename(other, path()));
        lock.reset();
        QCOMPARE(read_file(path()), QByteArray("another holder's"));
    }

    // What look() tells, without making the file.
    void look()
    {
        upgrade_lock::report r = upgrade_lock::look();
        QCOMPARE(r.what, upgrade_lock::report::state::free);
        QVERIFY(!r.exists);
        QVERIFY(!QFileInfo::exists(path()));

        QVERIFY(QDir().mkpath(path()));
        r = upgrade_lock::look();
        QCOMPARE(r.what, upgrade_lock::report::state::unusable);
        QCOMPARE(r.text, QStringLiteral("the lock %1 is a folder, not a file: remove it").arg(QDir::toNativeSeparators(path())));
        const upgrade_lock refused;
        QCOMPARE(refused.status(), upgrade_lock::state::unusable);
        QCOMPARE(refused.refusal(), r.text);
    }
};

QTEST_GUILESS_MAIN(test_upgrade_lock)
#include "test_upgrade_lock.moc"
