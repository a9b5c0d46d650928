// Read-back verification: the written data is requested back from the
// instrument as one definite-length block, received and compared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/window.h"
#include "romfeed/data_buffer.h"

namespace romfeed {

// ":DUMPENABLE" with its status, then ":DUMPBIN? ...": 0, -12 or -13.
std::int32_t RequestFlashDump(std::int32_t id, std::uint32_t address, std::uint64_t length);

// ":FILE:READ:NAME" with its status, then ":FILE:READ:EXECute?": 0, -12 or -13.
// `storageName` is zero-terminated (it travels in a progress notice).
std::int32_t RequestFileRead(std::int32_t id, const char *storageName, pf_window *window);

// Receives the block; it must announce exactly `length` bytes. On success
// readBack holds them (plus one spare byte). 0, -4, -14, -15 or -16.
std::int32_t ReceiveReadBack(std::int32_t id, std::uint64_t length, pf_window *window,
                             DataBuffer &readBack);

// Compares `length` bytes of sent data from `offset` with the read-back:
// 0 or -17.
std::int32_t CompareReadBack(std::uint64_t length, std::uint64_t offset,
                             std::span<const std::uint8_t> sent, const std::uint8_t *readBack,
                             pf_window *window);

}  // namespace romfeed
