// Flash direct write: the data cut into blocks of writeSize bytes, each named
// by its flash offset and sent as one definite-length block, the instrument's
// status checked after each.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/window.h"

namespace romfeed {

// Byte i of image goes to flash offset address + i (taken in 32 bits).
// writeSize is 1 to 999999999. Returns 0, -4, -6, -7, -8, -9 or -11.
std::int32_t WriteFlashImage(std::int32_t id, pf_window *window, std::span<const std::uint8_t> image,
                             std::uint32_t address, std::uint32_t writeSize);

// 0, -6 or -7.
std::int32_t SetFlashOffset(std::int32_t id, std::uint32_t offset);

// Sends header + data as one block: 0, -8, -9 or -11. `staging` holds
// StagingSize(header.size(), data.size()) bytes.
std::int32_t SendFlashBlock(std::int32_t id, std::string_view header, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> staging);

}  // namespace romfeed
