/*
 * Gets the written data back from the instrument and checks it against the bytes that were sent.
 * One of the two request functions asks for it, ReceiveReadBack takes the block off the link and
 * compares as it goes, and CompareReadBack turns the finding into a message and a code. The order
 * is fixed: the receive needs a request that succeeded, and the finding counts only after a
 * receive that returned 0, since it starts out as identical.
 */
#include "romfeed/read_back.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "link/meterio.h"
#include "romfeed/block_receive.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
#include "romfeed/compare_worker.h"
#include "romfeed/large_buffer.h"
#include "romfeed/progress.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {
namespace {

// A command with its status query, both failures reported with 3009.
std::int32_t ReadBackPreparation(std::int32_t id, const std::string &command)
{
    if (MioSend(id, command.c_str()) != MIO_OK) {
        ShowError(kMsgReadBackPrepare, {command, MioGetLastError(id)});
        return -12;
    }
    ReplyBuffer reply{};
    const std::int32_t status = QueryErrorStatus(id, reply);
    // Only the number decides here; the reply text is not looked at.
    if (status != 0) {
        ShowError(kMsgReadBackPrepare, {command, status});
        return -12;
    }
    return 0;
}

// Checks the send alone and asks for no status: what the instrument answers next is the data block
// itself, which ReceiveReadBack picks up.
std::int32_t ReadBackRequest(std::int32_t id, const std::string &command)
{
    if (MioSend(id, command.c_str()) != MIO_OK) {
        ShowError(kMsgReadBackRequest, {command, MioGetLastError(id)});
        return -13;
    }
    return 0;
}

}  // namespace

std::int32_t RequestFlashDump(std::int32_t id, std::uint32_t address, std::uint64_t length)
{
    const std::int32_t prepared = ReadBackPreparation(id, kDumpEnable);
    if (prepared != 0) {
        return prepared;
    }
    return ReadBackRequest(id, DumpCommand(address, length));
}

std::int32_t RequestFileRead(std::int32_t id, const char *storageName, pf_window *window)
{
    // The execute command carries no name, so the name must have been accepted before it is sent.
    const std::int32_t prepared = ReadBackPreparation(id, FileReadNameCommand(storageName));
    if (prepared != 0) {
        return prepared;
    }
    const std::int32_t requested = ReadBackRequest(id, kFileReadExecute);
    if (requested != 0) {
        return requested;
    }
    SendProgressPointer(window, PROGRESS_READ_REQUESTED, storageName);
    return 0;
}

std::int32_t ReceiveReadBack(std::int32_t id, std::span<const std::uint8_t> sent, pf_window *window, ReadBack &readBack)
{
    const std::uint64_t length = sent.size();
    std::int32_t announced = 0;
    if (MioReceiveBlockHeader(id, &announced) != MIO_OK) {
        ShowError(kMsgReadBackHeader, {MioGetLastError(id)});
        return -14;
    }
    // Compared in 64 bits, so a negative announcement cannot match. Past this point announced is 0
    // or more and equals length, which the arithmetic below relies on.
    if (static_cast<std::int64_t>(announced) != static_cast<std::int64_t>(length)) {
        ShowError(kMsgReadBackLength, {announced, static_cast<std::int32_t>(length)});
        return -15;
    }
    // Room for the announced bytes and one more, taken a chunk at a time.
    // With more than one chunk, two buffers take turns: one is compared
    // while the next chunk arrives in the other.
    const std::uint64_t room = static_cast<std::uint64_t>(announced) + 1;
    // An announcement of 0 still gives a buffer of one byte. 1048575 bytes make a room of 1048576
    // and fit one buffer; 1048576 bytes need one more and so take two.
    const std::uint64_t chunkSize = std::min<std::uint64_t>(room, kReadChunk);
    const bool overlapped = room > chunkSize;
    LargeBuffer first = LargeBuffer::Allocate(chunkSize);
    LargeBuffer second = overlapped ? LargeBuffer::Allocate(chunkSize) : LargeBuffer();
    // A missing second buffer is a failure only when two were asked for.
    if (!first || (overlapped && !second)) {
        ShowError(kMsgMemory);
        return -4;
    }
    const std::span<std::uint8_t> chunks[] = {first.bytes(), second.bytes()};
    // Declared after the buffers: it is done with them before they go.
    CompareWorker compare(overlapped);
    const std::int32_t progress = ChunkProgressValue(announced);
    MioSetTimeout(id, kBulkTimeout);
    // The first callback takes one chunk off the link; the second hands what arrived to the
    // comparison, together with its offset in the block, and reports progress.
    const ReceiveOutcome outcome = ReceiveChunks(
        room, std::span<const std::span<std::uint8_t>>(chunks, overlapped ? 2 : 1),
        [id](std::span<std::uint8_t> into) {
            ChunkReply reply;
            reply.status = MioReceiveBlockData(id, into.data(), static_cast<std::int32_t>(into.size()), &reply.received,
                                               &reply.end);
            return reply;
        },
        [&](std::span<const std::uint8_t> bytes, std::uint64_t position) {
            // Only the announced bytes take part; the spare one is ignored.
            if (position < length) {
                // In a block of 2500000 bytes, the chunk at position 2097152 has 402848 bytes left
                // to compare, so a spare byte behind them is cut off.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - position));
                compare.Compare(bytes.first(n), sent.subspan(static_cast<std::size_t>(position), n));
            }
            SendProgress(window, PROGRESS_READ, progress);
        });
    // Set even when the receive fell short; the -16 returned below then tells the caller not to
    // use it.
    readBack.identical = compare.Identical();
    // An end indication before the announced bytes arrived leaves bytes
    // unchecked; it counts as a failed receive.
    const std::int32_t status =
        outcome.status != 0 ? outcome.status : (outcome.received < length ? MIO_ERR_PROTOCOL : 0);
    // The link's own status comes first, and a short block without one has been given
    // MIO_ERR_PROTOCOL, so the message does not show 0 for a failure.
    if (status != 0) {
        ShowError(kMsgReadBackData, {status});
        return -16;
    }
    return 0;
}

std::int32_t CompareReadBack(const ReadBack &readBack, pf_window *window)
{
    if (!readBack.identical) {
        ShowError(kMsgVerify);
        return -17;
    }
    SendProgress(window, PROGRESS_VERIFY, 50);
    return 0;
}

}  // namespace romfeed
