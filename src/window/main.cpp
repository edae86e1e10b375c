#include <QApplication>

#include "app_setup.h"
#include "app_window.h"
#include "diag.h"
#include "platform/library_load.h"
#include "platform/console.h"

namespace {

// Start-up failed: the cause on standard error, and in a message box when
// nobody would read it there (started by a double-click on Windows).
int fail(const startup_text &text, int status)
{
    for (const QString &line : text.lines())
        diag_error_line(line);
    show_exit_message(QStringLiteral("升级工具") + QLatin1String(VERSION), text.paragraphs());
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    set_default_dll_search();
    // A GUI-subsystem program on Windows: the lines go to the terminal it
    // was started from, if any.
    attach_parent_console();
    prepare_windows_process();
    prepare_application();
    QApplication app(argc, argv);
    try {
        mywindow window;
        window.show();
        return app.exec();
    } catch (const firmware_library_error &e) {
        return fail(e.text(), 1);
    } catch (const std::exception &e) {
        return fail(unexpected_error_text(e.what()), 2);
    }
}
