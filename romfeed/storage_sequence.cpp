/*
 * Puts a local file into the instrument's storage and checks it by reading it back.
 * DownloadReplacingStorageFile writes under a temporary name and then swaps the result in with a
 * series of file commands, while DownloadToStorageFile writes straight to the given name. Both
 * check for null, for extensions and for refused arguments before the first command goes out, and
 * both share WriteAndVerify for the transfer. The first step that returns something other than 0
 * ends the run with that code.
 */
#include "romfeed/storage_sequence.h"

#include <array>
#include <span>
#include <string_view>

#include "platform/text.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
#include "romfeed/extension_check.h"
#include "romfeed/local_file.h"
#include "romfeed/parameter_check.h"
#include "romfeed/progress.h"
#include "romfeed/read_back.h"
#include "romfeed/storage_transfer.h"

namespace romfeed {
namespace {

// Names in the storage stay below 260 bytes, a storage path below 260
// characters.
constexpr std::size_t kNameLimit = 260;

// After a full rotation this name holds the file that was the target before, and kBackupNewer
// holds the former temporary file, whose content equals the new target.
constexpr const char *kBackupOlder = "backup2.bin";
constexpr const char *kBackupNewer = "backup1.bin";

// One command of the rotation, with the code for a failed send and the code for a bad status.
struct RotationStep {
    std::string command;
    std::int32_t sendFailure;
    std::int32_t statusFailure;
};

// The order matters: the old backup is deleted so that its name is free for the target, and the
// target is renamed so that its name is free for the copy. A rename takes a full path and then a
// bare file name, a copy takes two full paths.
std::array<RotationStep, 5> RotationSteps(const RotationNames &names)
{
    return {{
        {FileModeCommand(names.backup), -18, -19},
        {FileDeleteCommand(names.backup), -20, -21},
        {FileRenameCommand(names.target, kBackupOlder), -22, -23},
        {FileCopyCommand(names.temporary, names.target), -24, -25},
        {FileRenameCommand(names.temporary, kBackupNewer), -26, -27},
    }};
}

// Read-back of what was just written under storageName, compared with the
// file behind the block's header.
std::int32_t VerifyStoredFile(std::int32_t id, const std::string &storageName, const FileWriteBlock &block,
                              pf_window *window)
{
    const std::int32_t requested = RequestFileRead(id, storageName.c_str(), window);
    if (requested != 0) {
        return requested;
    }
    // The comparison starts after the block's header.
    const std::span<const std::uint8_t> file(block.block.data() + block.headerLength, block.fileLength);
    ReadBack readBack;
    // The span only borrows from block, which has to stay alive and unchanged until this returns.
    const std::int32_t received = ReceiveReadBack(id, file, window, readBack);
    if (received != 0) {
        return received;
    }
    return CompareReadBack(readBack, window);
}

// Writes the local file under storageName and verifies it.
std::int32_t WriteAndVerify(std::int32_t id, const std::string &localPath, const std::string &storageName,
                            pf_window *window)
{
    SendProgress(window, PROGRESS_PREPARE, 0);
    const std::int32_t prepared = PrepareTransfer(id, window);
    if (prepared != 0) {
        return prepared;
    }
    // Kept to the end of the function, because the bytes sent from it are also what the read-back
    // is compared with.
    FileWriteBlock block;
    // Built before the storage name is set, so a local file that cannot be loaded ends the run
    // before any write name is sent.
    const std::int32_t built = BuildFileWriteBlock(localPath, window, block);
    if (built != 0) {
        return built;
    }
    const std::int32_t named = SetStorageFileName(id, storageName.c_str(), window);
    if (named != 0) {
        return named;
    }
    const std::int32_t sent = SendFileData(id, storageName.c_str(), block, window);
    if (sent != 0) {
        return sent;
    }
    return VerifyStoredFile(id, storageName, block, window);
}

// Gives the reason for the first command that is too long, in the order of the list.
std::optional<std::string> CheckStorageCommands(std::initializer_list<std::string_view> commands)
{
    for (const std::string_view command : commands) {
        if (auto reason = CommandTooLong(command)) {
            return reason;
        }
    }
    return std::nullopt;
}

// Tries out every command that will carry these names before anything is sent. A command found too
// long only in the middle of the rotation would leave the target renamed and not yet replaced.
std::optional<std::string> RefusedRotation(const std::string &storagePath)
{
    if (auto reason = UnsafeName("storagePath", storagePath)) {
        return reason;
    }
    // Counts UTF-16 units, while the loop below counts bytes: a folder of 150 two-byte letters is
    // 150 here but 300 there, and is refused there.
    if (platform::ToUtf16(storagePath).size() >= kNameLimit) {
        return "storagePath is 260 characters or more";
    }
    // Without a slash, SplitStoragePath would take the whole text as both folder and name.
    if (storagePath.find('/') == std::string::npos) {
        return "storagePath has no \"/\" between folder and name";
    }
    const RotationNames names = SplitStoragePath(storagePath);
    for (const std::string *name : {&names.temporary, &names.backup, &names.target}) {
        if (name->size() >= kNameLimit) {
            return "storage name " + *name + " is 260 bytes or more";
        }
    }
    const auto steps = RotationSteps(names);
    // Temporaries made for this list live until the call has returned, and the reason handed back
    // owns its text, so no view outlives its string.
    return CheckStorageCommands({FileWriteNameCommand(names.temporary), FileReadNameCommand(names.temporary),
                                 steps[0].command, steps[1].command, steps[2].command, steps[3].command,
                                 steps[4].command});
}

// No names are derived from this path, so it needs no slash, and only the two commands that carry
// it are measured.
std::optional<std::string> RefusedStorageName(const std::string &storagePath)
{
    if (auto reason = UnsafeName("storagePath", storagePath)) {
        return reason;
    }
    return CheckStorageCommands({FileWriteNameCommand(storagePath), FileReadNameCommand(storagePath)});
}

}  // namespace

// Splits at the last slash: "a/b/app.bin" gives "a/b/temp.bin", "a/b/backup2.bin" and
// "a/b/app.bin". The temporary file and the backup thus share the target's folder.
RotationNames SplitStoragePath(const std::string &storagePath)
{
    const std::size_t slash = storagePath.rfind('/');
    const std::string dir = slash == std::string::npos ? storagePath : storagePath.substr(0, slash);
    const std::string name = slash == std::string::npos ? storagePath : storagePath.substr(slash + 1);
    return {dir + "/temp.bin", dir + "/" + kBackupOlder, dir + "/" + name};
}

std::int32_t ReplaceStorageFile(std::int32_t id, const std::string &localPath, const std::string &storagePath,
                                pf_window *window)
{
    const RotationNames names = SplitStoragePath(storagePath);
    // No rotation command goes out until the new file has been verified; up to here only the
    // temporary name is written.
    const std::int32_t written = WriteAndVerify(id, localPath, names.temporary, window);
    if (written != 0) {
        return written;
    }
    // Stops at the first failure and undoes nothing. If the copy fails, the old content is under
    // backup2.bin, the new content still under temp.bin, and the target name has not been filled
    // again.
    for (const RotationStep &step : RotationSteps(names)) {
        const std::int32_t result = RunCommand(id, step.command, step.sendFailure, step.statusFailure);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

std::int32_t TransferStorageFile(std::int32_t id, const std::string &localPath, const std::string &storagePath,
                                 pf_window *window)
{
    return WriteAndVerify(id, localPath, storagePath, window);
}

std::int32_t DownloadReplacingStorageFile(std::int32_t id, const char *localPath, const char *storagePath,
                                          const char *extensions, pf_window *window)
{
    // Null is ruled out first because the steps below turn these pointers into strings.
    if (localPath == nullptr || storagePath == nullptr || extensions == nullptr) {
        return RefuseParameter(localPath == nullptr     ? "localPath is null"
                               : storagePath == nullptr ? "storagePath is null"
                                                        : "extensions is null");
    }
    const std::int32_t checked = CheckExtensions(localPath, storagePath, extensions);
    if (checked != 0) {
        return checked;
    }
    // Only the normalized path is used for the local file from here on; the extension check above
    // saw the caller's spelling.
    const std::string local = NormalizePath(localPath);
    if (auto reason = RefusedRotation(storagePath)) {
        return RefuseParameter(*reason);
    }
    // Passing true applies the storage block's tighter limit too. A file whose length cannot be
    // had passes here and fails later, when it is opened.
    if (auto reason = FileTooLong(local, true)) {
        return RefuseParameter(*reason);
    }
    return ReplaceStorageFile(id, local, storagePath, window);
}

// Writes directly under the caller's name, with no temporary file and no backup, so a failure
// partway leaves no earlier copy made by this call.
std::int32_t DownloadToStorageFile(std::int32_t id, const char *localPath, const char *storagePath,
                                   const char *extension, pf_window *window)
{
    if (localPath == nullptr || storagePath == nullptr || extension == nullptr) {
        return RefuseParameter(localPath == nullptr     ? "localPath is null"
                               : storagePath == nullptr ? "storagePath is null"
                                                        : "extension is null");
    }
    const std::int32_t checked = CheckNameEndings(localPath, storagePath, extension);
    if (checked != 0) {
        return checked;
    }
    if (auto reason = RefusedStorageName(storagePath)) {
        return RefuseParameter(*reason);
    }
    if (auto reason = FileTooLong(localPath, true)) {
        return RefuseParameter(*reason);
    }
    return TransferStorageFile(id, localPath, storagePath, window);
}

}  // namespace romfeed
