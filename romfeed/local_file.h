// Reading files from the local disk into owned buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "romfeed/transfer_buffer.h"

namespace romfeed {

// localPath with every backslash turned into "/".
std::string NormalizePath(std::string_view localPath);

// Files of 4 GiB or more are refused before a transfer starts.
inline constexpr std::uint64_t kMaxFileLength = 0xFFFFFFFFull;

// The whole file in a buffer of exactly its length: 0, -3, -4 or -5. Only a
// regular file is read (platform::RegularFile); anything else fails to open.
std::int32_t ReadPlainFile(const std::string &path, pf_window *window, TransferBuffer &data,
                           std::uint64_t &length);

// The file's length by name, without opening it; false when it cannot be
// found out (the open later reports why).
bool LocalFileLength(const std::string &path, std::uint64_t &length);


}  // namespace romfeed
