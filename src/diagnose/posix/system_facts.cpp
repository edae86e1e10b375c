/*
 * Answers the system questions for builds other than Windows: the two Windows ones give nullopt,
 * and the udev rule is looked up by file existence alone, which on systems other than Linux is
 * nullopt too.
 */
#include "system_facts.h"

#include <QDir>
#include <QFileInfo>

std::optional<windows_library_facts> windows_library_facts_of(const QString &, const pe_info &)
{
    return std::nullopt;
}

std::optional<usb_node_listing> usb_driver_nodes(uint16_t)
{
    return std::nullopt;
}

std::optional<QString> installed_udev_rule()
{
#ifdef Q_OS_LINUX
    // The folders udev reads rules from, the administrator's first.
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                            "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        const QString path = QDir(QLatin1String(dir)).filePath(QStringLiteral("70-orv-upgrade-tool.rules"));
        if (QFileInfo::exists(path))
            return path;
    }
    // An optional that holds an empty string: udev applies here, but none of the folders has the
    // rule.
    return QString();
#else
    return std::nullopt;
#endif
}
