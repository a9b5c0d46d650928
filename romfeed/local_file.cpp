/*
 * Reads a whole regular file into one buffer and turns the outcome into messages and a return
 * code. ReadPlainFileQuietly notes the result, errno and byte counts in a PlainFile;
 * ReportPlainFile then shows the matching message, or hands over the buffer and sends progress.
 * That struct is all the two share, so the read must be finished before the report.
 */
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

// Follows symbolic links to their target; length is left untouched on false.
bool LocalFileLength(const std::string &path, std::uint64_t &length)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    length = static_cast<std::uint64_t>(info.st_size);
    return true;
}

PlainFile ReadPlainFileQuietly(const std::string &path)
{
    PlainFile out;
    platform::RegularFile file(path);
    if (!file.is_open()) {
        out.result = -3;
        out.openError = file.error();
        return out;
    }
    out.length = file.size();
    // An empty file succeeds: size 0 still gives a valid buffer, and 0 bytes read equal the
    // length.
    out.data = LargeBuffer::Allocate(out.length);
    if (!out.data) {
        out.result = -4;
        return out;
    }
    out.got = file.ReadAll({out.data.data(), static_cast<std::size_t>(out.length)});
    // A file that shrinks from 1000 to 600 bytes after the open fails here; both numbers stay for
    // the message.
    if (out.got != out.length) {
        out.data.reset();
        out.result = -5;
    }
    return out;
}

std::int32_t ReportPlainFile(const std::string &path, pf_window *window, PlainFile &file, LargeBuffer &data,
                             std::uint64_t &length)
{
    switch (file.result) {
    case -3:
        ShowOpenError(path, file.openError);
        return -3;
    case -4:
        ShowError(kMsgMemory);
        return -4;
    case -5:
        ShowError(kMsgReadLength, {static_cast<std::int32_t>(file.got), static_cast<std::int32_t>(file.length)});
        return -5;
    default:
        break;
    }
    data = std::move(file.data);
    length = file.length;
    SendProgress(window, PROGRESS_FILE_READ, 50);
    return 0;
}

}  // namespace romfeed
