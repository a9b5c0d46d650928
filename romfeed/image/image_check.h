// Why an image file is refused, in words a user can act on. The load step
// shows only the library's one format-error text; front ends that want to
// say more (the command line's check) read the file here the same way.
#pragma once

#include <string>
#include <string_view>

#include "romfeed/image/loader.h"

namespace romfeed::image {

struct ImageVerdict {
    LoadResult result = LoadResult::Ok;
    // Empty for Ok; else what is wrong and where: "record 3 at byte 24
    // (type 1): bad checksum".
    std::string reason;
};

// Reads the binary S-record file at path as the load step does (both passes)
// into a scratch image; shows nothing and sends nothing.
ImageVerdict CheckImageFile(std::string_view path);

// The words for a refusal of the loader, from what its pass found.
std::string DescribeLoadFailure(LoadResult result, const ImageInfo &info);

}  // namespace romfeed::image
