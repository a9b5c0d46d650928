/*
 * Writes a run of bytes to flash block by block. For each block WriteFlashImage sets the flash
 * offset, sends header and data through SendFlashBlock, which also checks the status, and then
 * reports progress. The first failure ends the loop, with the blocks before it already sent.
 */
#include "romfeed/flash_write.h"

#include <algorithm>
#include <limits>

#include "link/meterio.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
#include "romfeed/data_buffer.h"
#include "romfeed/piece_sender.h"
#include "romfeed/progress.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {
namespace {

// Message numbers are 32-bit signed; a larger count is shown as 2147483647.
std::int32_t Clamp32(std::uint64_t value)
{
    return static_cast<std::int32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t SetFlashOffset(std::int32_t id, std::uint32_t offset)
{
    const std::string command = FlashOffsetCommand(offset);
    // Set anew each time, because SendFlashBlock leaves the bulk timeout on the link.
    MioSetTimeout(id, kCommandTimeout);
    return RunCommand(id, command, -6, -7);
}

std::int32_t SendFlashBlock(std::int32_t id, std::string_view header, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> staging)
{
    MioSetTimeout(id, kBulkTimeout);
    const PieceFailure failure = SendPieces(id, header, data, staging, [](std::uint64_t, std::uint64_t) {});
    if (failure.failed) {
        // The first number tells how far into the block the link got.
        ShowError(kMsgDataSend, {Clamp32(failure.sentBefore), failure.error});
        // -8 means that the block's last piece failed, -9 an earlier one.
        return failure.lastPiece ? -8 : -9;
    }
    return CheckDataStatus(id);
}

std::int32_t WriteFlashImage(std::int32_t id, pf_window *window, std::span<const std::uint8_t> image,
                             std::uint32_t address, std::uint32_t writeSize)
{
    const std::uint64_t length = image.size();
    const std::int32_t progress = BlockProgressValue(length, writeSize);
    // One piece-sized buffer for the piece that joins a block's header and
    // its first data bytes; every other piece is sent from the image itself.
    DataBuffer staging;
    std::uint64_t stagingSize = 0;
    std::uint64_t done = 0;
    while (done < length) {
        // 2500 bytes at address 0x10000 with writeSize 1000 go out as 1000, 1000 and 500 bytes at
        // offsets 0x10000, 0x103E8 and 0x107D0. A writeSize of 0 would never move `done` forward,
        // so callers must rule it out.
        const std::uint64_t dataLength = std::min<std::uint64_t>(length - done, writeSize);
        const std::string header = FlashBlockHeader(dataLength);
        const std::uint64_t needed = StagingSize(header.size(), dataLength);
        // Full blocks all need the same size, so the buffer from the first one serves them all; it
        // is replaced only if a shorter last block needs more.
        if (needed > stagingSize) {
            staging = DataBuffer::Allocate(needed);
            if (!staging) {
                ShowError(kMsgMemory);
                return -4;
            }
            stagingSize = needed;
        }
        const std::int32_t offsetResult = SetFlashOffset(id, static_cast<std::uint32_t>(address + done));
        if (offsetResult != 0) {
            return offsetResult;
        }
        const std::int32_t blockResult = SendFlashBlock(id, header, image.subspan(done, dataLength),
                                                        std::span<std::uint8_t>(staging.data(), stagingSize));
        if (blockResult != 0) {
            return blockResult;
        }
        SendProgress(window, PROGRESS_WRITE, progress);
        done += dataLength;
    }
    return 0;
}

}  // namespace romfeed
