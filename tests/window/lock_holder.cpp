// The tool's lock of one upgrade at a time (src/core/upgrade_lock), taken in a
// process of its own: another instance of the tool, as the tests see it.
//
//   upgrade_lock_holder hold    takes the lock and prints "held"; keeps it
//                               until a line or the end of standard input
//                               arrives, then exits 0. Exits 1 with
//                               "refused: <why>" when it cannot take it.
//   upgrade_lock_holder probe   tries the lock once: prints "free" (and lets
//                               it go) and exits 0, or "busy: <why>" and
//                               exits 1.

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include "upgrade_lock.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool hold = argc == 2 && std::strcmp(argv[1], "hold") == 0;
    if (!hold && !(argc == 2 && std::strcmp(argv[1], "probe") == 0)) {
        std::fprintf(stderr, "usage: upgrade_lock_holder hold|probe\n");
        return 2;
    }
    const upgrade_lock lock;
    if (!lock.held()) {
        std::printf("%s: %s\n", hold ? "refused" : "busy", lock.refusal().toUtf8().constData());
        return 1;
    }
    std::printf("%s\n", hold ? "held" : "free");
    std::fflush(stdout);
    if (hold) {
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
    return 0;
}
