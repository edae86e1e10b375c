// The guard the library's upgrade call runs under, on POSIX: an interrupt is
// held and told afterwards, SIGQUIT too; a signal the program was started
// with ignored stays ignored (nohup); a closed pipe is a failed write, not
// the end of the program; everything as it was once the guard ends.

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

using handler = void (*)(int);

handler disposition(int sig)
{
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

} // namespace

class test_interrupt_guard : public QObject
{
    Q_OBJECT

private slots:
    void held_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGQUIT") << int(SIGQUIT);
    }

    void held()
    {
        QFETCH(int, sig);
        const handler before = disposition(sig);
        {
            const upgrade_console_guard guard;
            QCOMPARE(std::raise(sig), 0);
        }
        QCOMPARE(take_held_interrupt(), sig);
        QCOMPARE(take_held_interrupt(), 0);
        QVERIFY(disposition(sig) == before);
    }

    void ignored_stays_ignored()
    {
        std::signal(SIGHUP, SIG_IGN);
        {
            const upgrade_console_guard guard;
            QVERIFY(disposition(SIGHUP) == SIG_IGN);
            QCOMPARE(std::raise(SIGHUP), 0);
        }
        QCOMPARE(take_held_interrupt(), 0);
        QVERIFY(disposition(SIGHUP) == SIG_IGN);
        std::signal(SIGHUP, SIG_DFL);
    }

    void closed_pipe_is_a_failed_write()
    {
        const handler before = disposition(SIGPIPE);
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);
        {
            const upgrade_console_guard guard;
            errno = 0;
            QCOMPARE(::write(ends[1], "x", 1), ssize_t(-1));
            QCOMPARE(errno, EPIPE);
        }
        ::close(ends[1]);
        QVERIFY(disposition(SIGPIPE) == before);
    }
};

QTEST_GUILESS_MAIN(test_interrupt_guard)
#include "test_interrupt_guard.moc"
