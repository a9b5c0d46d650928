#include "romfeed/local_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "romfeed/progress.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {

std::string NormalizePath(std::string_view localPath)
{
    std::string path(localPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool LocalFileLength(const std::string &path, std::uint64_t &length)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

LocalFile::LocalFile(const std::string &path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        error_ = errno;
    } else if (S_ISDIR(info.st_mode)) {
        // A folder opens read-only on Linux but holds no file data.
        error_ = EISDIR;
    } else {
        length_ = static_cast<std::uint64_t>(info.st_size);
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

LocalFile::~LocalFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint64_t LocalFile::ReadAll(std::uint8_t *buffer, std::uint64_t size)
{
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        return 0;
    }
    // One read call may return less than asked (above 2 GiB it always does),
    // so read on until the buffer is full or the file ends.
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd_, buffer + done, static_cast<std::size_t>(size - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

std::int32_t ReadPlainFile(const std::string &path, pf_window *window, TransferBuffer &data,
                           std::uint64_t &length)
{
    std::uint64_t fileLength = 0;
    std::uint64_t got = 0;
    {
        LocalFile file(path);
        if (!file.valid()) {
            ShowOpenError(path, file.error());
            return -3;
        }
        fileLength = file.length();
        TransferBuffer buffer = TransferBuffer::Allocate(fileLength);
        if (!buffer) {
            ShowError(kMsgMemory);
            return -4;
        }
        got = file.ReadAll(buffer.data(), fileLength);
        data = std::move(buffer);
    }
    if (got != fileLength) {
        data.reset();
        ShowError(kMsgReadLength, {static_cast<std::int32_t>(got), static_cast<std::int32_t>(fileLength)});
        return -5;
    }
    length = fileLength;
    SendProgress(window, PROGRESS_FILE_READ, 50);
    return 0;
}

}  // namespace romfeed
