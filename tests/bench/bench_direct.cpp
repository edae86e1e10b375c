// The baselines of the command line program's benchmarks (cli_bench.sh): the
// stand-in firmware library's five functions called directly, with nothing
// of the tool around them.
//   bench_direct upgrade LIBRARY IMAGE COUNT   COUNT upgrades in a loop, each
//       as the tool makes it: the image read and loaded, its checks and
//       identities, the drives D: to K: asked up to the first that answers,
//       that drive upgraded (erase-all off, reset on)
//   bench_direct query LIBRARY                  the drives D: to K: asked up to
//       the first that answers, once (a process of its own for each run)
// Prints the wall time of the whole loop in milliseconds on standard output.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLibrary>

#include <cstdio>
#include <cstring>

#include "orv_firmware_api.h"

namespace {

struct functions
{
    ORV_loadUfwData_fn *load = nullptr;
    ORV_getUfwCrc_fn *crc = nullptr;
    ORV_getUfwPidVid_fn *ids = nullptr;
    ORV_queryDevicePidVid_fn *query = nullptr;
    ORV_upgradeDevice_fn *upgrade = nullptr;
};

extern "C" void *on_progress(uint32_t)
{
    return nullptr;
}

char first_drive(const functions &f)
{
    for (char d = 'D'; d <= 'K'; ++d) {
        char pid[32] = {};
        char vid[32] = {};
        if (f.query(d, pid, 32, vid, 32) == 0)
            return d;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_direct upgrade LIBRARY IMAGE COUNT | query LIBRARY\n");
        return 2;
    }
    QLibrary lib(args.at(2));
    functions f;
    f.load = reinterpret_cast<ORV_loadUfwData_fn *>(lib.resolve("ORV_loadUfwData"));
    f.crc = reinterpret_cast<ORV_getUfwCrc_fn *>(lib.resolve("ORV_getUfwCrc"));
    f.ids = reinterpret_cast<ORV_getUfwPidVid_fn *>(lib.resolve("ORV_getUfwPidVid"));
    f.query = reinterpret_cast<ORV_queryDevicePidVid_fn *>(lib.resolve("ORV_queryDevicePidVid"));
    f.upgrade = reinterpret_cast<ORV_upgradeDevice_fn *>(lib.resolve("ORV_upgradeDevice"));
    if (!f.load || !f.crc || !f.ids || !f.query || !f.upgrade) {
        std::fprintf(stderr, "bench_direct: %s\n", qPrintable(lib.errorString()));
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    if (args.at(1) == QLatin1String("query")) {
        if (first_drive(f) == 0)
            return 1;
    } else if (args.at(1) == QLatin1String("upgrade") && args.size() == 5) {
        const int count = args.at(4).toInt();
        for (int i = 0; i < count; ++i) {
            QFile file(args.at(3));
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            const QByteArray image = file.readAll();
            uint16_t crc16 = 0;
            uint32_t crc32 = 0;
            char pid[32] = {};
            char vid[32] = {};
            if (f.load(image.constData(), static_cast<uint32_t>(image.size())) != 0 || f.crc(&crc16, &crc32) != 0
                || f.ids(pid, 32, vid, 32) != 0)
                return 1;
            const char drive = first_drive(f);
            if (drive == 0 || f.upgrade(drive, false, true, on_progress) != 0)
                return 1;
        }
    } else {
        return 2;
    }
    std::printf("%lld\n", static_cast<long long>(timer.elapsed()));
    return 0;
}
