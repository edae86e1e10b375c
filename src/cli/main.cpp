#include <QCoreApplication>

#include "cli_commands.h"
#include "cli_output.h"

int main(int argc, char *argv[])
{
    prepare_cli_process();
    QCoreApplication app(argc, argv);
    return run_cli(cli_arguments(argc, argv));
}
