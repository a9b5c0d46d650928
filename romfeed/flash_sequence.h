// The flash exports: downloadFile's sequence and FlashWrite.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace romfeed {

std::int32_t DownloadToFlash(std::int32_t id, const char *localPath, std::uint32_t address, std::uint32_t writeSize,
                             pf_window *window);

std::int32_t FlashWriteStored(std::int32_t id, const char *storagePath);

}  // namespace romfeed
