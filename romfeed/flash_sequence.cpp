/*
 * Runs the two flash jobs from parameter check to final status, stopping at the first step that
 * returns a non-zero code. DownloadToFlash loads an image file when the address is 0 and a raw
 * file otherwise, writes the bytes, asks the instrument for the same range back and compares.
 * FlashWriteStored sends only a name command and an execute command for a file already in storage.
 * Parameters are refused before anything is sent to the instrument.
 */
#include "romfeed/flash_sequence.h"

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "link/meterio.h"
#include "romfeed/command_channel.h"
#include "romfeed/commands.h"
#include "romfeed/data_buffer.h"
#include "romfeed/flash_write.h"
#include "romfeed/image/load_image.h"
#include "romfeed/local_file.h"
#include "romfeed/parameter_check.h"
#include "romfeed/quiet_thread.h"
#include "romfeed/read_back.h"
#include "romfeed/reply_text.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {
namespace {

// A raw file is read on a thread of its own while the instrument is being
// prepared (that exchange leaves the processor waiting for the bus); what
// the read found is reported afterwards, as when read in turn. Without a
// thread the file is read when asked for.
class EarlyRead {
public:
    explicit EarlyRead(std::string path) : path_(std::move(path))
    {
        // The thread works on this object's own members through `this`, so the object must neither
        // move nor be copied while it runs. No lock is needed: Take() joins before it looks at
        // them.
        thread_ = StartQuietThread([this] {
            try {
                file_ = ReadPlainFileQuietly(path_);
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is kept
                // here and thrown again by Take() on the calling thread.
                failure_ = std::current_exception();
            }
            // Set after a failure too, so that Take() does not read the file a second time.
            read_ = true;
        });
    }
    ~EarlyRead()
    {
        // When preparing the instrument fails, Take() is never reached and the thread may still be
        // reading. Destroying a joinable std::thread would end the process.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    EarlyRead(const EarlyRead &) = delete;
    EarlyRead &operator=(const EarlyRead &) = delete;

    PlainFile &Take()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (failure_) {
            // The exchange empties failure_, so the exception is thrown once only.
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        // Still false here only when no thread ran; the file is then read on the calling thread.
        if (!read_) {
            file_ = ReadPlainFileQuietly(path_);
            read_ = true;
        }
        return file_;
    }

private:
    std::string path_;
    PlainFile file_;
    std::exception_ptr failure_;
    bool read_ = false;
    std::thread thread_;
};

}  // namespace

// The order matters: the file is read in full before the first flash block is sent, so an
// unreadable file leaves the flash unwritten by this call.
std::int32_t DownloadToFlash(std::int32_t id, const char *localPath, std::uint32_t address, std::uint32_t writeSize,
                             pf_window *window)
{
    if (localPath == nullptr) {
        return RefuseParameter("localPath is null");
    }
    if (const auto reason = BadWriteSize(writeSize)) {
        return RefuseParameter(*reason);
    }
    const std::string path = NormalizePath(localPath);
    if (address != 0) {
        if (const auto reason = FileTooLong(path, false)) {
            return RefuseParameter(*reason);
        }
    }

    std::optional<EarlyRead> early;
    // `early` is filled exactly when the address is not 0, the same condition under which
    // early->Take() is used below.
    if (address != 0) {
        early.emplace(path);
    }
    const std::int32_t prepared = PrepareTransfer(id, window);
    if (prepared != 0) {
        return prepared;
    }
    // An image comes from the image reader's buffer, a raw file from pages
    // of its own.
    DataBuffer image;
    LargeBuffer plain;
    std::uint64_t length = 0;
    const std::int32_t read = address == 0 ? LoadImageFile(path, window, image, length)
                                           : ReportPlainFile(path, window, early->Take(), plain, length);
    if (read != 0) {
        return read;
    }
    // This is a view only: `image` or `plain` owns the bytes and has to live until the comparison
    // at the end.
    const std::span<const std::uint8_t> bytes(address == 0 ? image.data() : plain.data(), length);
    const std::int32_t written = WriteFlashImage(id, window, bytes, address, writeSize);
    if (written != 0) {
        return written;
    }
    const std::int32_t requested = RequestFlashDump(id, address, length);
    if (requested != 0) {
        return requested;
    }
    ReadBack readBack;
    const std::int32_t received = ReceiveReadBack(id, bytes, window, readBack);
    if (received != 0) {
        return received;
    }
    return CompareReadBack(readBack, window);
}

std::int32_t FlashWriteStored(std::int32_t id, const char *storagePath)
{
    if (storagePath == nullptr) {
        return RefuseParameter("storagePath is null");
    }
    if (const auto reason = UnsafeName("storagePath", storagePath)) {
        return RefuseParameter(*reason);
    }
    // The length check needs the finished command, since the limit applies to the name together
    // with the command text around it.
    const std::string nameCommand = FlashWriteNameCommand(storagePath);
    if (const auto reason = CommandTooLong(nameCommand)) {
        return RefuseParameter(*reason);
    }

    MioSetTimeout(id, kCommandTimeout);
    if (MioSend(id, nameCommand.c_str()) != MIO_OK) {
        ShowError(kMsgFlashNameSend, {MioGetLastError(id)});
        return -28;
    }
    ReplyBuffer reply{};
    // The name must be accepted before the execute command goes out. Codes -28 to -31 tell which
    // of the two sends or two status queries failed.
    if (QueryErrorStatus(id, reply) != 0) {
        ShowError(kMsgFlashNameStatus, {CutToWideCapacity(ReplyOf(reply), 256)});
        return -29;
    }
    if (MioSend(id, kFlashWriteExecute) != MIO_OK) {
        ShowError(kMsgFlashExecuteSend, {MioGetLastError(id)});
        return -30;
    }
    if (QueryErrorStatus(id, reply) != 0) {
        ShowError(kMsgFlashExecuteStatus, {ReplyOf(reply)});
        return -31;
    }
    return 0;
}

}  // namespace romfeed
