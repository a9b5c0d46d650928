#include "romfeed/read_back.h"

#include <cstring>
#include <new>
#include <string>

#include "link/meterio.h"
#include "romfeed/block_receive.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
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
    if (status != 0) {
        ShowError(kMsgReadBackPrepare, {command, status});
        return -12;
    }
    return 0;
}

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

std::int32_t ReceiveReadBack(std::int32_t id, std::uint64_t length, pf_window *window,
                             DataBuffer &readBack)
{
    std::int32_t announced = 0;
    if (MioReceiveBlockHeader(id, &announced) != MIO_OK) {
        ShowError(kMsgReadBackHeader, {MioGetLastError(id)});
        return -14;
    }
    if (static_cast<std::int64_t>(announced) != static_cast<std::int64_t>(length)) {
        ShowError(kMsgReadBackLength, {announced, static_cast<std::int32_t>(length)});
        return -15;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(announced) + 1;
    readBack.reset(new (std::nothrow) std::uint8_t[size]);
    if (!readBack) {
        ShowError(kMsgMemory);
        return -4;
    }
    const std::int32_t progress = ChunkProgressValue(announced);
    MioSetTimeout(id, kBulkTimeout);
    const ReceiveOutcome outcome = ReceiveChunks(
        std::span<std::uint8_t>(readBack.get(), size), kReadChunk,
        [id](std::span<std::uint8_t> room) {
            ChunkReply reply;
            reply.status = MioReceiveBlockData(id, room.data(), static_cast<std::int32_t>(room.size()),
                                               &reply.received, &reply.end);
            return reply;
        },
        [window, progress] { SendProgress(window, PROGRESS_READ, progress); });
    // An end indication before the announced bytes arrived would leave part
    // of the buffer unset; it counts as a failed receive.
    const std::int32_t status =
        outcome.status != 0 ? outcome.status
                            : (outcome.received < static_cast<std::uint64_t>(announced) ? MIO_ERR_PROTOCOL : 0);
    if (status != 0) {
        readBack.reset();
        ShowError(kMsgReadBackData, {status});
        return -16;
    }
    return 0;
}

std::int32_t CompareReadBack(std::uint64_t length, std::uint64_t offset,
                             std::span<const std::uint8_t> sent, const std::uint8_t *readBack,
                             pf_window *window)
{
    if (length != 0 && std::memcmp(sent.data() + offset, readBack, length) != 0) {
        ShowError(kMsgVerify);
        return -17;
    }
    SendProgress(window, PROGRESS_VERIFY, 50);
    return 0;
}

}  // namespace romfeed
