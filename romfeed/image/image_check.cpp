/*
 * Tries an image file out and puts the outcome into words. CheckImageFile loads the file into a
 * temporary buffer with cMSLoader, then hands the result code and the loader's ImageInfo to
 * DescribeLoadFailure, which builds a text naming the record and byte where that helps. The loaded
 * bytes are dropped on return; only the verdict is kept.
 */
#include "romfeed/image/image_check.h"

#include <algorithm>

#include "romfeed/image/ms_loader.h"
#include "romfeed/large_buffer.h"

namespace romfeed::image {

namespace {

// Gives for example "record 3 at byte 42 (type 2)"; a type above 9 is left out.
std::string Where(const ImageInfo &info)
{
    std::string where = "record " + std::to_string(info.failedRecord) + " at byte " + std::to_string(info.failedOffset);
    if (info.failedType <= 9) {
        where += " (type " + std::to_string(info.failedType) + ")";
    }
    return where;
}

// The end checks look at what was read; say when a record cut it short.
std::string StoppedEarly(const ImageInfo &info)
{
    return info.endingRecord ? " (reading stopped at byte " + std::to_string(info.failedOffset) +
                                   ": a record of type 4, 6 or above 9 ends the image there)"
                             : "";
}

}  // namespace

std::string DescribeLoadFailure(LoadResult result, const ImageInfo &info)
{
    switch (result) {
    // Success gives an empty text, so a reason is present only when something failed.
    case LoadResult::Ok:
        return {};
    case LoadResult::FileError:
        return "the file cannot be opened or read";
    case LoadResult::NoRecord:
        // The same result covers three cases, told apart by ImageInfo: a first record that is cut
        // short, a first byte that ends the reading, and a file without any bytes. The record
        // number has to be looked at first, since the other two texts do not consider it.
        if (info.failedRecord == 1) {
            return "record 1 at byte 0 is cut short by the end of the file";
        }
        return info.endingRecord ? "byte 0 is not a record type (0 to 3, 5, 7 to 9): not a binary S-record image "
                                   "(a text S-record file is not accepted)"
                                 : "the file is empty: no record";
    case LoadResult::RecordCutShort:
        return "record " + std::to_string(info.failedRecord) + " at byte " + std::to_string(info.failedOffset) +
               " is cut short by the end of the file";
    // The checksum results share one text, because Where() already names the record's type.
    case LoadResult::HeaderChecksum:
    case LoadResult::S1Checksum:
    case LoadResult::S2Checksum:
    case LoadResult::S3Checksum:
    case LoadResult::CountChecksum:
    case LoadResult::S7Checksum:
    case LoadResult::S8Checksum:
    case LoadResult::S9Checksum:
        return Where(info) + ": bad checksum";
    case LoadResult::CountMismatch:
        // A record number means that a count record was found and its value was wrong; 0 means
        // that none followed the last data record.
        if (info.failedRecord != 0) {
            return Where(info) + ": the count record's value differs from the number of data records before it";
        }
        return "missing count record: no count record (type 5) follows the last of the " +
               std::to_string(info.dataRecords) + " data records" + StoppedEarly(info);
    case LoadResult::DataMismatch:
        return Where(info) +
               ": its data differs from what another record puts at the same address (or the file changed "
               "while it was read)";
    // An ending record may stand before the start-address record and hide it, which is why
    // StoppedEarly adds its position.
    case LoadResult::NoStartAddress:
        return "missing start address: no start-address record (type 7, 8 or 9), or its address is 0" +
               StoppedEarly(info);
    case LoadResult::RecordTooShort:
        return Where(info) + ": its count is too small for its address and checksum";
    case LoadResult::OutsideImage:
        return Where(info) + ": its data lies beyond the 1 MiB flash image";
    case LoadResult::NoDataRecord:
        return "no data record (type 1, 2 or 3)" + StoppedEarly(info);
    }
    // Reached only by a value without a case above. As the switch has no default, compilers can
    // warn when a new LoadResult is not handled.
    return "not a valid image (" + std::to_string(static_cast<std::int32_t>(result)) + ")";
}

ImageVerdict CheckImageFile(std::string_view path)
{
    ImageVerdict verdict;
    const LargeBuffer image = LargeBuffer::Allocate(kImageSize);
    if (!image) {
        // FileError is borrowed for lack of memory, so the reason is written here;
        // DescribeLoadFailure would blame the file.
        verdict.result = LoadResult::FileError;
        verdict.reason = "no memory for the image";
        return verdict;
    }
    // The buffer is filled before loading, so a byte that the loader does not write reads as 0xFF
    // and not as leftover memory.
    std::fill_n(image.data(), kImageSize, std::uint8_t{0xFF});
    cMSLoader loader;
    verdict.result = loader.Load(path, true, {image.data(), kImageSize});
    // The details belong to the load just made, so they must be taken from the same loader after
    // Load returns.
    verdict.reason = DescribeLoadFailure(verdict.result, loader.GetImageInfo());
    return verdict;
}

}  // namespace romfeed::image
