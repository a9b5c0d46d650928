// cMSLoader: loads an image file of binary S-records.
//
// A file is accepted when every record's checksum is right, every count
// record (type 5) equals the data records before it and the last one equals
// all of them, the last start-address record (type 7, 8, 9) carries an
// address other than 0, there is at least one data record, and every data
// record lies inside the image buffer. A record of type 4, 6 or above 9 ends
// the reading as the end of the file would; the file ending inside a record
// is an error.
#pragma once

#include "romfeed/image/loader.h"
#include "romfeed/image/record_reader.h"

namespace romfeed::image {

class cMSLoader final : public cLoader {
public:
    enum class Mode { Store, Compare };

    LoadResult Load(std::string_view path, bool verify, std::span<std::uint8_t> image) override;
    std::int64_t GetByteTotal() const override { return info_.byteTotal; }
    const ImageInfo &GetImageInfo() const override { return info_; }

    // One pass over the records from the reader's position: Store copies
    // each data record into `image` at its address, Compare checks that the
    // image holds those bytes.
    LoadResult ParseRecords(CMSOpe &reader, Mode mode, std::span<std::uint8_t> image);

private:
    // The pass itself, for any reader; Load hands it the concrete one.
    template <typename Reader>
    LoadResult Pass(Reader &reader, Mode mode, std::span<std::uint8_t> image);

    ImageInfo info_;
};

}  // namespace romfeed::image
