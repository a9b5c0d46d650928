/*
 * Puts a local file and its block header into one buffer, then sends it to instrument storage
 * under a chosen name. The three steps share a FileWriteBlock and the link id, and each returns 0
 * or a negative code after showing its error. The name has to be set before the data goes out,
 * since the block itself carries only header and contents.
 */
#include "romfeed/storage_transfer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "link/meterio.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
#include "romfeed/local_file.h"
#include "romfeed/piece_sender.h"
#include "romfeed/progress.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {

std::int32_t BuildFileWriteBlock(const std::string &path, pf_window *window, FileWriteBlock &out)
{
    const std::u16string widePath = platform::ToUtf16(path);
    SendProgressPointer(window, PROGRESS_FILE_READ, widePath.c_str());

    // Declared outside the inner scope so the count outlives the file, which is closed before the
    // length check.
    std::uint64_t got = 0;
    {
        platform::RegularFile file(path);
        if (!file.is_open()) {
            ShowOpenError(path, file.error());
            return -3;
        }
        out.fileLength = file.size();
        const std::string header = FileBlockHeader(out.fileLength);
        out.headerLength = static_cast<std::int32_t>(header.size());
        out.blockLength = header.size() + out.fileLength;
        out.block = LargeBuffer::Allocate(out.blockLength);
        if (!out.block) {
            ShowError(kMsgMemory);
            return -4;
        }
        // The contents land right behind the space left for the header, so header and file go out
        // as one run without a second copy.
        got = file.ReadAll({out.block.data() + header.size(), static_cast<std::size_t>(out.fileLength)});
        std::memcpy(out.block.data(), header.data(), header.size());
    }
    // A short read drops the block, so a partly filled buffer can't be sent.
    if (got != out.fileLength) {
        out.block.reset();
        ShowError(kMsgReadLength, {static_cast<std::int32_t>(got), static_cast<std::int32_t>(out.fileLength)});
        return -5;
    }
    SendProgress(window, PROGRESS_WRITE, static_cast<std::intptr_t>(got));
    return 0;
}

std::int32_t SetStorageFileName(std::int32_t id, const char *storageName, pf_window *window)
{
    const std::string command = FileWriteNameCommand(storageName);
    MioSetTimeout(id, kCommandTimeout);
    const std::int32_t result = RunCommand(id, command, -6, -7);
    if (result != 0) {
        return result;
    }
    SendProgressPointer(window, PROGRESS_READ, storageName);
    return 0;
}

std::int32_t SendFileData(std::int32_t id, const char *storageName, const FileWriteBlock &block, pf_window *window)
{
    // Replaces the shorter-lived command setting left by SetStorageFileName.
    MioSetTimeout(id, kBulkTimeout);
    const std::span<const std::uint8_t> bytes(block.block.data(), block.blockLength);
    const PieceFailure failure =
        SendPieces(id, {}, bytes, {}, [window, storageName](std::uint64_t sent, std::uint64_t total) {
            SendPieceRecord(window, sent, total, storageName);
        });
    if (failure.failed) {
        const auto sentBefore = static_cast<std::int32_t>(
            std::min<std::uint64_t>(failure.sentBefore, std::numeric_limits<std::int32_t>::max()));
        ShowError(kMsgDataSend, {sentBefore, failure.error});
        // With 131072-byte pieces, a failed block of 131072 bytes gives -10; one of 131073 bytes
        // gives -9 for its first piece and -8 for its second.
        if (block.blockLength <= kPieceSize) {
            return -10;
        }
        return failure.lastPiece ? -8 : -9;
    }
    SendDoneRecord(window, storageName);
    const std::int32_t status = CheckDataStatus(id);
    if (status != 0) {
        return status;
    }
    SendProgressPointer(window, PROGRESS_STORED, storageName);
    return 0;
}

}  // namespace romfeed
