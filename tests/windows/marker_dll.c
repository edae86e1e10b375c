/* A DLL that only tells that it was loaded: on loading it appends its own
 * path (UTF-8) and a line end to the file that ORV_MARKER_LOG names. The
 * tests plant it under names the programs must never load from where it
 * lies. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t log[1024];
    wchar_t path[1024];
    char line[4096];
    const DWORD n = GetEnvironmentVariableW(L"ORV_MARKER_LOG", log, 1024);
    const DWORD m = GetModuleFileNameW(self, path, 1024);
    if (n == 0 || n >= 1024 || m == 0 || m >= 1024)
        return TRUE;
    int k = WideCharToMultiByte(CP_UTF8, 0, path, (int)m, line, (int)sizeof line - 1, NULL, NULL);
    if (k <= 0)
        return TRUE;
    line[k++] = '\n';
    HANDLE f = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, line, (DWORD)k, &written, NULL);
        CloseHandle(f);
    }
    return TRUE;
}
