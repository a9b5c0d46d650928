// Read-back verification: the written data is requested back from the
// instrument as one definite-length block, received and compared.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/window.h"

namespace romfeed {

// ":DUMPENABLE" with its status, then ":DUMPBIN? ...": 0, -12 or -13.
std::int32_t RequestFlashDump(std::int32_t id, std::uint32_t address, std::uint64_t length);

// ":FILE:READ:NAME" with its status, then ":FILE:READ:EXECute?": 0, -12 or -13.
// `storageName` is zero-terminated (it travels in a progress notice).
std::int32_t RequestFileRead(std::int32_t id, const char *storageName, pf_window *window);

// What the read-back found.
struct ReadBack {
    bool identical = true;  // every byte equal to the one sent
};

// Receives the block, which must announce exactly sent.size() bytes, in
// chunks of at most 1 MiB, and compares each chunk with the bytes sent while
// the next one arrives (no second copy of the whole block is kept). 0, -4,
// -14, -15 or -16.
std::int32_t ReceiveReadBack(std::int32_t id, std::span<const std::uint8_t> sent, pf_window *window,
                             ReadBack &readBack);

// Reports the comparison: 0 or -17.
std::int32_t CompareReadBack(const ReadBack &readBack, pf_window *window);

}  // namespace romfeed
