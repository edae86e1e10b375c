/* A library of the firmware library's name that imports WTSAPI32.dll, a
 * DLL of Windows, as a vendor's library might: for the check's warning
 * about a DLL of that name in the working folder. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <wtsapi32.h>

__declspec(dllexport) void orv_uses_wtsapi(void)
{
    WTSFreeMemory(NULL);
}
