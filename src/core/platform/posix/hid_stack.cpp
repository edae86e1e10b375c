#include "platform/hid_stack.h"

std::unique_ptr<boot_hid_stack> system_boot_hid_stack()
{
    return nullptr;
}
