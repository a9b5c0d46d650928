// cLoader: the interface of an image loader, which reads an image file into a
// caller's buffer where the byte at offset i is the image byte at address i.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "romfeed/image/load_result.h"

namespace romfeed::image {

// The instrument's flash image: addresses 0 to 0xFFFFF.
inline constexpr std::size_t kImageSize = 0x100000;

// What the last pass found.
struct ImageInfo {
    std::uint32_t lowestAddress = 0xFFFFFFFFu;  // lowest start of a data record
    std::uint32_t imageLength = 0;              // highestEnd - lowestAddress
    std::uint32_t startAddress = 0;             // of the last start-address record
    std::int64_t byteTotal = 0;                 // count bytes of all records read
    std::uint32_t highestEnd = 0;               // highest address + length of a data record
    // Where the pass stopped, so that a refusal can say where it is.
    std::uint32_t records = 0;       // records read
    std::uint32_t dataRecords = 0;   // of which data records (types 1, 2, 3)
    std::uint32_t failedRecord = 0;  // 1-based number of the record refused; 0 when none was
    std::uint8_t failedType = 0;     // its type
    std::uint64_t failedOffset = 0;  // byte offset of the record refused, else where reading stopped
    bool endingRecord = false;       // a record of type 4, 6 or above 9 ended the reading
};

class cLoader {
public:
    virtual ~cLoader() = default;

    // Reads the file at `path` into `image` (which the caller has filled with
    // its blank value); with `verify` reads it a second time and compares.
    virtual LoadResult Load(std::string_view path, bool verify, std::span<std::uint8_t> image) = 0;
    virtual std::int64_t GetByteTotal() const = 0;
    virtual const ImageInfo &GetImageInfo() const = 0;
};

}  // namespace romfeed::image
