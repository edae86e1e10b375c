/*
 * Hands the arguments, without the program's name, to run_cli and returns its status.
 */
#include <QCoreApplication>
#include <QStringList>

#include "cli_commands.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return run_cli(args);
}
