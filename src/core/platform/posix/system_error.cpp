#include "platform/system_error.h"

#include <cstring>

QString system_error_text(unsigned long code)
{
    return QString::fromLocal8Bit(std::strerror(static_cast<int>(code)));
}
