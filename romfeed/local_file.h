// Reading files from the local disk into owned buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "romfeed/large_buffer.h"

namespace romfeed {

// localPath with every backslash turned into "/".
std::string NormalizePath(std::string_view localPath);

// Files of 4 GiB or more are refused before a transfer starts.
inline constexpr std::uint64_t kMaxFileLength = 0xFFFFFFFFull;

// A whole file read into a buffer of exactly its length, in two halves: the
// read, which shows nothing and may run on any thread, and the report on the
// caller's thread (messages, progress), which returns 0, -3, -4 or -5. Only a
// regular file is read (platform::RegularFile); anything else fails to open.
struct PlainFile {
    std::int32_t result = 0;   // 0, -3, -4 or -5
    int openError = 0;         // errno of a failed open (-3)
    std::uint64_t length = 0;  // the file's length when opened
    std::uint64_t got = 0;     // bytes read
    LargeBuffer data;          // exactly length bytes, when result is 0
};
PlainFile ReadPlainFileQuietly(const std::string &path);
std::int32_t ReportPlainFile(const std::string &path, pf_window *window, PlainFile &file, LargeBuffer &data,
                             std::uint64_t &length);

// The file's length by name, without opening it; false when it cannot be
// found out (the open later reports why).
bool LocalFileLength(const std::string &path, std::uint64_t &length);

}  // namespace romfeed
