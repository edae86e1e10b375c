#include <QCoreApplication>
#include <QStringList>

#include "cli_commands.h"
#include "dll_search.h"

int main(int argc, char *argv[])
{
    set_default_dll_search();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return run_cli(args);
}
