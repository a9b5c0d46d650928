/*
 * Runs the image loader on a fresh buffer and turns its outcome into the codes and messages a
 * caller sees. LoadImageFile clears both outputs, allocates, and lets ReadImage run the store and
 * verify passes. The buffer moves to the caller only after a result of Ok, and the progress
 * message comes last.
 */
#include "romfeed/image/load_image.h"

#include <algorithm>
#include <new>

#include "romfeed/image/ms_loader.h"
#include "romfeed/romfeed.h"
#include "romfeed/show_error.h"

namespace romfeed {
namespace {

constexpr std::uint32_t kFormatErrorText = 3019;
constexpr std::uint32_t kMemoryErrorText = 3003;
constexpr std::int32_t kFormatError = ROMFEED_FORMAT_OR_SINGLE_PIECE;
constexpr std::int32_t kMemoryError = ROMFEED_MEMORY;
constexpr std::intptr_t kFileReadPoints = 50;

// Builds the image in `image` (kImageSize bytes); the loader's result, and the
// covered length on success.
image::LoadResult ReadImage(std::string_view path, const DataBuffer &image, std::uint64_t &length)
{
    // The loader writes only where data records lie, so the fill must come before Load or the gaps
    // would not read as blank.
    std::fill_n(image.data(), image::kImageSize, std::uint8_t{0xFF});
    image::cMSLoader loader;
    const image::LoadResult result = loader.Load(path, true, {image.data(), image::kImageSize});
    // Covered from address 0: the flash write starts there whatever the
    // lowest record address is.
    length = loader.GetImageInfo().highestEnd;
    return result;
}

}  // namespace

std::int32_t LoadImageFile(std::string_view path, pf_window *window, DataBuffer &data, std::uint64_t &length)
{
    data.reset();
    length = 0;
    DataBuffer image = DataBuffer::Allocate(image::kImageSize);
    if (!image) {
        ShowError(kMemoryErrorText);
        return kMemoryError;
    }
    // ReadImage sets its length even for a refused file; this local keeps that partial value from
    // the caller, whose length stays 0.
    std::uint64_t covered = 0;
    image::LoadResult result{};
    try {
        result = ReadImage(path, image, covered);
    } catch (const std::bad_alloc &) {
        ShowError(kMemoryErrorText);
        return kMemoryError;
    }
    if (result != image::LoadResult::Ok) {
        image.reset();
        ShowError(kFormatErrorText);
        return kFormatError;
    }
    data = std::move(image);
    length = covered;
    if (window != nullptr) {
        pf_send_message(window, WM_DOWNLOAD_PROGRESS, PROGRESS_FILE_READ, kFileReadPoints);
    }
    return 0;
}

}  // namespace romfeed
