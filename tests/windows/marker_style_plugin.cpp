// A Qt plugin that Qt takes for a style plugin of the key "windowsvista":
// it is loaded (and so tells it, marker_dll.c) wherever Qt looks for style
// plugins, and does nothing.
#include <QObject>
#include <QtPlugin>

class marker_style_plugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QStyleFactoryInterface" FILE "marker_style_plugin.json")
};

#include "marker_style_plugin.moc"
