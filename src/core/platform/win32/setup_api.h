#pragma once

// SetupAPI and the configuration manager as the listings of Windows' device
// interfaces and nodes use them: the failures in words, the device
// information set's owner, a node's string properties.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <QString>
#include <QStringList>

#include <memory>

namespace setup_api {

// "<call>: <the system's text for the error>", by default the last one.
QString failed(const char *call, DWORD code = GetLastError());

// "<call>: CONFIGRET 0x0000000d (CR_NO_SUCH_VALUE)": the configuration
// manager's codes have no system text; the usual ones by name.
QString failed_cr(const char *call, CONFIGRET cr);

struct devinfo_deleter
{
    void operator()(void *set) const
    {
        if (set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(set));
    }
};
using devinfo_set = std::unique_ptr<void, devinfo_deleter>;

// The strings of a REG_SZ or REG_MULTI_SZ property; empty when the node has
// no such property. A failure other than that goes to `errors`.
QStringList registry_strings(HDEVINFO set, SP_DEVINFO_DATA *dev, DWORD property, const char *what,
                             QStringList &errors);

} // namespace setup_api
