/*
 * Turns SetupAPI and configuration manager failures into text and reads a device node's string
 * properties. Failures while reading are appended to the caller's error list, so an empty result
 * alone does not tell a missing property from a failed read.
 */
#include "platform/win32/setup_api.h"

#include <vector>

#include "platform/system_error.h"

namespace setup_api {

QString failed(const char *call, DWORD code)
{
    return QString::fromLatin1(call) + QStringLiteral(": ") + system_error_text(code);
}

QString failed_cr(const char *call, CONFIGRET cr)
{
    const char *name = cr == CR_NO_SUCH_DEVNODE       ? " (CR_NO_SUCH_DEVNODE)"
                       : cr == CR_INVALID_DEVNODE     ? " (CR_INVALID_DEVNODE)"
                       : cr == CR_BUFFER_SMALL        ? " (CR_BUFFER_SMALL)"
                       : cr == CR_ACCESS_DENIED       ? " (CR_ACCESS_DENIED)"
                       : cr == CR_CALL_NOT_IMPLEMENTED ? " (CR_CALL_NOT_IMPLEMENTED)"
                                                       : "";
    // Eight hex digits, zero-padded: 5 gives "CONFIGRET 0x00000005", followed by the name if it is
    // listed above.
    return QString::fromLatin1(call) + QStringLiteral(": CONFIGRET 0x%1").arg(cr, 8, 16, QLatin1Char('0'))
           + QString::fromLatin1(name);
}

QStringList registry_strings(HDEVINFO set, SP_DEVINFO_DATA *dev, DWORD property, const char *what,
                             QStringList &errors)
{
    DWORD type = 0, need = 0;
    // Asks for the size only; "insufficient buffer" is the expected answer and leaves the byte
    // count in `need`.
    if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, nullptr, 0, &need)) {
        const DWORD e = GetLastError();
        // The node has no such property, which is no error.
        if (e == ERROR_INVALID_DATA)
            return {};
        if (e != ERROR_INSUFFICIENT_BUFFER) {
            errors << QString::fromLatin1(what) + QStringLiteral(": ") + system_error_text(e);
            return {};
        }
    }
    // Room for two terminating NULs the data may lack.
    std::vector<wchar_t> buf(need / sizeof(wchar_t) + 2, L'\0');
    // The two spare characters are kept out of the size passed: 10 bytes needed make a buffer of 7
    // characters, of which 5 are offered.
    if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, reinterpret_cast<BYTE *>(buf.data()),
                                           static_cast<DWORD>((buf.size() - 2) * sizeof(wchar_t)), nullptr)) {
        errors << failed(what);
        return {};
    }
    QStringList out;
    const wchar_t *p = buf.data();
    while (*p) {
        const QString s = QString::fromWCharArray(p);
        out << s;
        if (type != REG_MULTI_SZ)
            break;
        // Steps over the string and its NUL: in "AB\0CD\0\0" from 0 to 3, then to 6, where the
        // empty string ends the loop.
        p += s.size() + 1;
    }
    return out;
}

} // namespace setup_api
