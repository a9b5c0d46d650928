#include "romfeed/local_file.h"

#include <algorithm>
#include <sys/stat.h>

#include "platform/regular_file.h"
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

std::int32_t ReadPlainFile(const std::string &path, pf_window *window, TransferBuffer &data,
                           std::uint64_t &length)
{
    std::uint64_t fileLength = 0;
    std::uint64_t got = 0;
    {
        platform::RegularFile file(path);
        if (!file.is_open()) {
            ShowOpenError(path, file.error());
            return -3;
        }
        fileLength = file.size();
        TransferBuffer buffer = TransferBuffer::Allocate(fileLength);
        if (!buffer) {
            ShowError(kMsgMemory);
            return -4;
        }
        got = file.ReadAll({buffer.data(), static_cast<std::size_t>(fileLength)});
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
