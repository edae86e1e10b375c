/*
 * Prepares Qt, shows the window and runs the event loop, whose result is the exit code; an
 * exception caught here prints to stderr and gives 1 or 2.
 */
#include <QApplication>

#include <cstdio>

#include "app_setup.h"
#include "app_window.h"

int main(int argc, char *argv[])
{
    prepare_application();
    QApplication app(argc, argv);
    try {
        mywindow window;
        window.show();
        return app.exec();
    } catch (const firmware_library_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "unexpected error: %s\n", e.what());
        return 2;
    }
}
