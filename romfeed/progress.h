// Progress notices to the caller's window (WM_DOWNLOAD_PROGRESS), sent
// synchronously; a null window gets nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/window.h"
#include "romfeed/romfeed.h"

namespace romfeed {

void SendProgress(pf_window *window, RomfeedProgressCode code, std::intptr_t value);

template <typename T>
void SendProgressPointer(pf_window *window, RomfeedProgressCode code, const T *pointer)
{
    SendProgress(window, code, reinterpret_cast<std::intptr_t>(pointer));
}

// PROGRESS_VERIFY with a kind-1 record: `sent` of `total` block bytes gone.
// The record and its fraction block are handed to the receiver.
void SendPieceRecord(pf_window *window, std::uint64_t sent, std::uint64_t total, const char *storageName);

// PROGRESS_VERIFY with a kind-0 record once every piece is sent.
void SendDoneRecord(pf_window *window, const char *storageName);

// The value of PROGRESS_WRITE after each direct-write block.
std::int32_t BlockProgressValue(std::uint64_t length, std::uint32_t writeSize);

// The value of PROGRESS_READ after each read-back receive; an empty block
// counts as one chunk so that the stage still reaches its full 120.
std::int32_t ChunkProgressValue(std::int32_t announced);

inline constexpr std::uint32_t kReadChunk = 1048576;

}  // namespace romfeed
