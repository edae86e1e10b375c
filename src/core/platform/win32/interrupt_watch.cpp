/*
 * Holds Ctrl+C and Ctrl+Break while an interrupt_watch lives: the handler records the event in
 * interrupt_watch_state instead of letting it end the program.
 */
#include "platform/interrupt_watch.h"

#include "platform/console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace {

BOOL WINAPI catch_ctrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE; // closing the console ends the program, as the system wants
    // CTRL_C_EVENT is 0, so it is stored as 1 and Ctrl+Break as 2; 0 stays free for "nothing
    // caught".
    interrupt_watch_state::caught = static_cast<int>(type) + 1;
    if (interrupt_watch_state::device_runs != 0) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), held_interrupt_notice,
                  static_cast<DWORD>(std::strlen(held_interrupt_notice)), &written, nullptr);
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
    }
    // TRUE ends the handler chain, so the default handler cannot end the process.
    return TRUE;
}

} // namespace

struct interrupt_watch::saved
{
};

interrupt_watch::interrupt_watch()
{
    interrupt_watch_state::caught = 0;
    SetConsoleCtrlHandler(catch_ctrl, TRUE);
}

interrupt_watch::~interrupt_watch()
{
    SetConsoleCtrlHandler(catch_ctrl, FALSE);
    // Whoever needs the caught event must read it before this.
    interrupt_watch_state::caught = 0;
}
