// The update worker's parameter block, made by the view when the update
// starts and freed by it in its WM_UPDATE_FINISHED handler (after which the
// worker no longer reads it).
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace settings {
class Settings;
}

namespace wizard {

struct UpdateJob {
    const char *bootFile = nullptr;      // entry 1's file name when entry 1 is selected
    const char *firmwareFile = nullptr;  // entry 2's file name when entry 2 is selected
    std::int32_t connection = -1;        // the open connection
    pf_window *window = nullptr;         // the view's window: receives every message
    std::int32_t selectMask = 0;         // bit 0 entry 1, bit 1 entry 2
    std::int32_t targetNum = 0;          // Num of the settings file
    std::int32_t flashAddress = 0;       // address for the firmware file
    std::int32_t writeSize = 0;          // write size for every file
};

// The block for the current settings: the file names of the entries whose
// m_nCheck is 1 (their addresses point into s, which must not change while the
// worker runs), the mask, Num, the address and the write size.
UpdateJob MakeUpdateJob(const settings::Settings &s, std::int32_t connection, pf_window *window);

}  // namespace wizard
