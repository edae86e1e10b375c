/*
 * Gives the system's text for an error code, or the code in hex when there is none, so the result
 * is never empty.
 */
#include "platform/system_error.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

QString system_error_text(unsigned long code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t *>(&text), 0,
                   nullptr);
    QString message = text ? QString::fromWCharArray(text).trimmed() : QString();
    // FormatMessageW allocated the text; LocalFree accepts null if it failed.
    LocalFree(text);
    if (message.isEmpty())
        message = QStringLiteral("Unknown error 0x%1.").arg(code, 8, 16, QLatin1Char('0'));
    return message;
}
