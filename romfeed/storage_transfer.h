// Writing a local file into the instrument's file storage: the file is put
// behind its ":FILE:WRITe:EXECUTE" block header in one buffer, the target is
// named, and the block goes out in pieces of 131072 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "romfeed/large_buffer.h"

namespace romfeed {

struct FileWriteBlock {
    LargeBuffer block;  // header followed by the file's bytes
    std::uint64_t blockLength = 0;
    std::uint64_t fileLength = 0;
    std::int32_t headerLength = 0;  // the read-back compares from here
};

// 0, -3, -4 or -5. The path is opened as given; the UTF-16 form goes to the
// window before the file is opened.
std::int32_t BuildFileWriteBlock(const std::string &path, pf_window *window, FileWriteBlock &out);

// ":FILE:WRITe:NAME" with its status: 0, -6 or -7. storageName is
// zero-terminated (it travels in a progress notice).
std::int32_t SetStorageFileName(std::int32_t id, const char *storageName, pf_window *window);

// The block in pieces, then the status: 0, -8, -9, -10 or -11.
std::int32_t SendFileData(std::int32_t id, const char *storageName, const FileWriteBlock &block, pf_window *window);

}  // namespace romfeed
