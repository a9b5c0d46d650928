/*
 * Builds the progress notices and works out how much each block or chunk adds to its stage. Every
 * notice ends in SendProgress, which passes a code and one pointer-sized value to the window.
 * Records are allocated anew for each notice because the receiver frees them.
 */
#include "romfeed/progress.h"

#include <cstdlib>

namespace romfeed {
namespace {

template <typename Record>
Record *AllocateRecord()
{
    // Comes from calloc because the receiver releases it with free(); a null result makes the
    // callers skip the notice.
    return static_cast<Record *>(std::calloc(1, sizeof(Record)));
}

}  // namespace

void SendProgress(pf_window *window, RomfeedProgressCode code, std::intptr_t value)
{
    if (window == nullptr) {
        return;
    }
    pf_send_message(window, WM_DOWNLOAD_PROGRESS, static_cast<std::uintptr_t>(code), value);
}

void SendPieceRecord(pf_window *window, std::uint64_t sent, std::uint64_t total, const char *storageName)
{
    if (window == nullptr) {
        return;
    }
    // The blocks become the receiver's, who frees them with free(); a block
    // that cannot be had means this one notice is skipped, not the transfer.
    auto *fraction = static_cast<float *>(std::calloc(1, sizeof(float)));
    if (fraction == nullptr) {
        return;
    }
    *fraction = static_cast<float>(static_cast<long double>(sent) / static_cast<long double>(total));
    auto *record = AllocateRecord<TransferProgressPiece>();
    if (record == nullptr) {
        // The receiver never gets to see this block, so it is freed here.
        std::free(fraction);
        return;
    }
    record->kind = TRANSFER_PROGRESS_PIECE;
    record->fraction = fraction;
    record->name = storageName;
    SendProgressPointer(window, PROGRESS_VERIFY, record);
}

void SendDoneRecord(pf_window *window, const char *storageName)
{
    if (window == nullptr) {
        return;
    }
    auto *record = AllocateRecord<TransferProgressDone>();
    if (record == nullptr) {
        return;
    }
    record->kind = TRANSFER_PROGRESS_DONE;
    record->name = storageName;
    SendProgressPointer(window, PROGRESS_VERIFY, record);
}

// Splits 300 over the blocks, rounded up: 1000 bytes at writeSize 300 make 4 blocks of 75 each.
// The division drops the rest, so 7 blocks give 42 each, 294 in all, and 301 blocks give 0.
// writeSize must not be 0.
std::int32_t BlockProgressValue(std::uint64_t length, std::uint32_t writeSize)
{
    std::uint64_t blocks = length / writeSize;
    if (length % writeSize != 0) {
        ++blocks;
    }
    // The count's low 32 bits in signed division, as receivers expect.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(blocks));
    return low == 0 ? 0 : 300 / low;
}

std::int32_t ChunkProgressValue(std::int32_t announced)
{
    if (announced <= 0) {
        return 120;
    }
    // Rounding up after the division avoids an overflow near the top of the 32-bit range. 2500000
    // bytes make 3 chunks, worth 40 each.
    const std::int32_t chunks = announced / static_cast<std::int32_t>(kReadChunk) +
                                (announced % static_cast<std::int32_t>(kReadChunk) != 0 ? 1 : 0);
    return 120 / chunks;
}

}  // namespace romfeed
