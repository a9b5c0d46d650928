// The load step of downloadFile for firmware images: reads a file of binary
// S-records into a 1 MiB flash image.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/window.h"
#include "romfeed/data_buffer.h"

namespace romfeed {

// Reads the binary S-record file at `path` (UTF-8, the path as given) twice:
// once to build the image, once to prove that the image holds what the file
// says.
//
// On success returns 0; `data` receives a buffer of 0x100000 bytes whose byte
// at offset i is the image byte at flash address i (0xFF where no record
// wrote), and `length` the highest end address of any data record (the image
// always covers flash from address 0). Then, if `window` is not null, it is
// sent WM_DOWNLOAD_PROGRESS with PROGRESS_FILE_READ and 50.
//
// On failure `data` is empty, `length` 0, and the user has been shown the
// library's message: 3019 ("Download file: File format error") with result
// -10 for a file that cannot be opened or read, or is not a valid image; 3003
// with result -4 when the buffers cannot be allocated. No progress is sent.
std::int32_t LoadImageFile(std::string_view path, pf_window *window, DataBuffer &data, std::uint64_t &length);

}  // namespace romfeed
