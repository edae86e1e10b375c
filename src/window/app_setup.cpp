#include "app_setup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGlobal>

void prepare_application()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 always scales and always uses high-DPI pixmaps.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#endif
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    // Keep 1.25 and 1.5 as they are; the default rounding would turn them
    // into 1 and 2, cutting texts again at 125 % and making 150 % too large.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
}
