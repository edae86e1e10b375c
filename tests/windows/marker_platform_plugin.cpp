// A Qt plugin that Qt takes for a platform plugin of the key "windows": it
// is loaded (and so tells it, marker_dll.c) wherever Qt looks for platform
// plugins, and does nothing.
#include <QObject>
#include <QtPlugin>

class marker_platform_plugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "marker_platform_plugin.json")
};

#include "marker_platform_plugin.moc"
