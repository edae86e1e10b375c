// One upgrade through the stand-in library in a process of its own, for
// tests that cut it short with ORV_SIM_EXIT_AT (firmware_sim/README.md) and
// for two processes upgrading one drive at once.
//   sim_upgrade IMAGE DRIVE
// loads IMAGE and upgrades DRIVE (a letter) with a reset; the exit status is
// the library's result code. Each progress report is printed as a line
// ("progress N") at once, so a test sees when the upgrade is under way.

#include "orv_firmware_upgrade.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

void *print_progress(uint32_t percent)
{
    std::printf("progress %u\n", static_cast<unsigned>(percent));
    std::fflush(stdout);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sim_upgrade IMAGE DRIVE\n");
        return 127;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sim_upgrade: cannot open %s\n", argv[1]);
        return 126;
    }
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rc = ORV_loadUfwData(image.data(), static_cast<uint32_t>(image.size()));
    if (rc != ORV_OK)
        return rc;
    return ORV_upgradeDevice(argv[2][0], false, true, print_progress);
}
