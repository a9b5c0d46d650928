/*
 * Turns a stream of bytes into records and keeps the running totals the loader checks at the end.
 * ReadRecord uses a record inside the read-ahead directly and otherwise goes through
 * ReadAcrossRefill, which gathers it with Take and Refill; both ways end in Count. A false result
 * always leaves its reason in stop_.
 */
#include "romfeed/image/binary_record_reader.h"

#include <algorithm>
#include <cstring>

namespace romfeed::image {
namespace {

// The first letter of a text S-record, "S", is 0x53 and so ends the reading at once.
bool EndsReading(std::uint8_t type)
{
    return type == 4 || type == 6 || type > 9;
}

}  // namespace

// readBuffer_ is allocated with readAheadSize_, which therefore has to stay declared before it.
CMHex::CMHex(ImageFile &stream)
    : stream_(stream),
      // Small files get a smaller buffer. A file that grows after it was
      // opened, or that tells no size (procfs), is still read whole, in more
      // refills.
      readAheadSize_(static_cast<std::size_t>(std::clamp<std::uint64_t>(stream.size(), kMinReadAhead, kReadAheadSize))),
      readBuffer_(std::make_unique_for_overwrite<std::uint8_t[]>(readAheadSize_))
{
    Reset();
}

// Drops the bytes read ahead but does not move the file's position; that is left to the caller.
void CMHex::Reset()
{
    available_ = 0;
    readPosition_ = 0;
    record_ = {};
    countValue_ = 0;
    dataRecords_ = 0;
    byteTotal_ = 0;
    startAddress_ = 0;
    stop_ = ReadStop::None;
    readFailed_ = false;
}

// Overwrites the whole buffer, so it may run only when available_ is 0.
bool CMHex::Refill()
{
    const std::ptrdiff_t got = stream_.Read({readBuffer_.get(), readAheadSize_});
    if (got < 0) {
        readFailed_ = true;
    }
    if (got <= 0) {
        return false;
    }
    available_ = static_cast<std::size_t>(got);
    readPosition_ = 0;
    return true;
}

std::size_t CMHex::Take(std::uint8_t *out, std::size_t count)
{
    std::size_t taken = 0;
    while (taken < count) {
        if (available_ == 0 && !Refill()) {
            break;
        }
        const std::size_t part = std::min(count - taken, available_);
        std::memcpy(out + taken, readBuffer_.get() + readPosition_, part);
        readPosition_ += part;
        available_ -= part;
        taken += part;
    }
    return taken;
}

// The record straddles a refill, or the end of the file.
bool CMHex::ReadAcrossRefill()
{
    // record_ may still point into the read buffer, which the next refill overwrites.
    record_ = {};
    if (Take(assembly_.data(), 1) < 1) {
        stop_ = readFailed_ ? ReadStop::ReadFailed : ReadStop::EndOfFile;
        return false;
    }
    if (EndsReading(assembly_[0])) {
        // The type alone ends the reading, whether or not the rest is there.
        stop_ = ReadStop::EndingRecord;
        return false;
    }
    if (Take(assembly_.data() + 1, 1) < 1) {
        stop_ = readFailed_ ? ReadStop::ReadFailed : ReadStop::CutShort;
        return false;
    }
    // The count is one byte, so at most 255 bytes follow and assembly_ holds any record.
    const std::size_t rest = assembly_[1];
    if (Take(assembly_.data() + 2, rest) < rest) {
        stop_ = readFailed_ ? ReadStop::ReadFailed : ReadStop::CutShort;
        return false;
    }
    record_ = {assembly_.data(), 2 + rest};
    return Count();
}

bool CMHex::Count()
{
    switch (record_[0]) {
    case 1:
    case 2:
    case 3:
        ++dataRecords_;
        break;
    case 5:
        countValue_ = S5Count();
        break;
    case 7:
        startAddress_ = S7StartAddress();
        break;
    case 8:
        startAddress_ = S8StartAddress();
        break;
    case 9:
        startAddress_ = S9StartAddress();
        break;
    case 0:
        break;
    // ReadRecord's direct way does not look at the type, so ending types are caught here.
    default:
        stop_ = ReadStop::EndingRecord;
        return false;
    }
    // Adds the count byte's value, without the type and count bytes: a type 1 record with 16 data
    // bytes adds 2 + 16 + 1 = 19.
    byteTotal_ += record_[1];
    return true;
}

std::uint32_t CMHex::S5Count() const
{
    // The length includes the checksum byte, so 3 leaves a two-byte count: 00 2A gives 42. Bytes
    // missing from a shorter record read as 0.
    switch (RecordLength()) {
    case 3:
        return Field(2, 2);
    case 4:
        return Field(2, 3);
    default:
        return Field(2, 4);
    }
}

}  // namespace romfeed::image
