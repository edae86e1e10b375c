#include "platform/library_load.h"

#include <QFile>

#include <dlfcn.h>

QString firmware_library::system_name()
{
#ifdef Q_OS_LINUX
    return QStringLiteral("Linux");
#else
    return QStringLiteral("the system");
#endif
}

bool firmware_library::finds_dependencies_beside()
{
    return false;
}

quint16 firmware_library::pe_machine()
{
    return 0;
}

firmware_library::firmware_library(const QString &absolute_path)
{
    module_ = ::dlopen(QFile::encodeName(absolute_path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        const char *why = ::dlerror();
        error_ = why != nullptr ? QString::fromLocal8Bit(why) : absolute_path + QStringLiteral(": cannot be loaded");
    }
}

QFunctionPointer firmware_library::resolve(const char *name)
{
    if (module_ == nullptr)
        return nullptr;
    return reinterpret_cast<QFunctionPointer>(::dlsym(module_, name));
}

void set_default_dll_search() {}
