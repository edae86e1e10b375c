// Peak memory of loading an image: the tool's baseline (the wrapper made,
// the firmware double loaded), then the peak while a load of an image of the
// given size runs, and while the same image is loaded a second time (as
// "升级" does). Run in a folder holding the firmware double:
//   bench_image_load SIZE_MIB [SIZE_MIB ...]
// Linux only: reads VmHWM and VmRSS from /proc/self/status.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "orv_firmware_dll.h"
#include "stdout_capture.h"

namespace {

long status_kib(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, want.size(), want) == 0)
            return std::strtol(line.c_str() + want.size(), nullptr, 10);
    }
    return -1;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    orv_firmware_dll dll;
    std::printf("%10s %14s %14s %14s\n", "image MiB", "baseline MiB", "load +MiB", "reload +MiB");
    for (int i = 1; i < argc; ++i) {
        const qint64 size = std::strtoll(argv[i], nullptr, 10) << 20;
        const QString path = tmp.filePath(QStringLiteral("image.ufw"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(size))
            return 1;
        f.close();

        {
            stdout_capture quiet;
            dll.load_ufw(tmp.filePath(QStringLiteral("none.ufw"))); // nothing held: the baseline
        }
        reset_peak();
        const long base = status_kib("VmRSS");
        long load = 0;
        long reload = 0;
        {
            stdout_capture quiet;
            dll.load_ufw(path);
            load = status_kib("VmHWM") - base;
            reset_peak();
            const long held = status_kib("VmRSS");
            dll.load_ufw(path);
            reload = status_kib("VmHWM") - held + (held - base);
        }
        std::printf("%10lld %14.1f %14.1f %14.1f\n", static_cast<long long>(size >> 20), base / 1024.0,
                    load / 1024.0, reload / 1024.0);
        QFile::remove(path);
    }
    return 0;
}
