#include <QCoreApplication>

#include "cli_commands.h"
#include "cli_output.h"
#include "platform/console.h"
#include "platform/library_load.h"

int main(int argc, char *argv[])
{
    // Before anything loads a DLL by name.
    set_default_dll_search();
    prepare_cli_process();
    QCoreApplication app(argc, argv);
    return run_cli(program_arguments(argc, argv));
}
