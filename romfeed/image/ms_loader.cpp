/*
 * Walks an image file's records, checks each and stores or compares its data, stopping at the
 * first refusal. Load runs Pass once to store and, if asked, again after a rewind to compare;
 * ParseRecords runs the same pass on a caller's reader. The reader keeps the running counts and
 * the last start address, so the whole-file checks have to follow the loop. Each pass overwrites
 * info_, which therefore describes the latest one.
 */
#include "romfeed/image/ms_loader.h"

#include <algorithm>
#include <cstring>

#include "romfeed/image/binary_record_reader.h"
#include "romfeed/image/image_file.h"

namespace romfeed::image {
namespace {

// One shape for the three data record types, so that a single branch of Pass checks them. The data
// is a view obtained from the reader, used before the next ReadRecord.
struct DataRecord {
    std::uint32_t address;
    int length;
    std::span<const std::uint8_t> data;
    LoadResult checksumResult;
};

template <typename Reader>
DataRecord DescribeData(const Reader &reader, std::uint8_t type)
{
    switch (type) {
    case 1:
        return {reader.S1Address(), reader.S1DataLength(), reader.S1Data(), LoadResult::S1Checksum};
    case 2:
        return {reader.S2Address(), reader.S2DataLength(), reader.S2Data(), LoadResult::S2Checksum};
    default:
        return {reader.S3Address(), reader.S3DataLength(), reader.S3Data(), LoadResult::S3Checksum};
    }
}

// Address bytes plus the checksum byte that a record's count must cover.
unsigned MinimumCount(std::uint8_t type)
{
    switch (type) {
    case 0:
    case 1:
    case 9:
        return 3;
    case 2:
    case 8:
        return 4;
    default:  // 3, 7, and 5 (whose 16- and 24-bit forms have counts 3 and 4)
        return 5;
    }
}

// Serves the types without data; data records are judged by a negative length instead. The
// accessors give missing bytes as 0, so without this check a type 7 record with count 3 would
// yield a shortened address.
template <typename Reader>
bool CountTooSmall(const Reader &reader, std::uint8_t type)
{
    const unsigned count = reader.RecordLength();
    if (type == 5 && (count == 3 || count == 4)) {
        return false;
    }
    return count < MinimumCount(type);
}

}  // namespace

LoadResult cMSLoader::ParseRecords(CMSOpe &reader, Mode mode, std::span<std::uint8_t> image)
{
    return Pass(reader, mode, image);
}

template <typename Reader>
LoadResult cMSLoader::Pass(Reader &reader, Mode mode, std::span<std::uint8_t> image)
{
    // Stays NoRecord when the file is empty or ends inside its first record, since the cut-short
    // check after the loop acts only on Ok.
    LoadResult result = LoadResult::NoRecord;
    std::uint32_t lowest = 0xFFFFFFFFu;
    std::uint32_t highestEnd = 0;
    std::uint32_t startAddress = 0;
    // Records lie back to back: each takes its type and count bytes and
    // the count's worth after them.
    std::uint32_t records = 0;
    // Records with counts 3 and 5 start at bytes 0 and 5, after which next is 12.
    std::uint64_t offset = 0;
    std::uint64_t next = 0;
    reader.Reset();

    while (reader.ReadRecord()) {
        const std::uint8_t type = reader.RecordType();
        ++records;
        offset = next;
        next += 2u + reader.RecordLength();
        result = LoadResult::Ok;
        switch (type) {
        case 0:
            if (reader.ChecksumError()) {
                result = LoadResult::HeaderChecksum;
            } else if (CountTooSmall(reader, type)) {
                result = LoadResult::RecordTooShort;
            }
            break;
        case 1:
        case 2:
        case 3: {
            const DataRecord record = DescribeData(reader, type);
            if (reader.ChecksumError()) {
                result = record.checksumResult;
                break;
            }
            // Must precede the cast below: a length of -1 would become 2^64 - 1 and, at address
            // 0x100, wrap the end to 0xFF, which lies inside the image.
            if (record.length < 0) {
                result = LoadResult::RecordTooShort;
                break;
            }
            // Summed in 64 bits, as 0xFFFFFFFF plus 1 would wrap to 0 in 32. In a 1 MiB image, 2
            // bytes at 0xFFFFE end at 0x100000 and fit; 3 do not.
            const std::uint64_t end = std::uint64_t{record.address} + static_cast<std::uint64_t>(record.length);
            if (end > image.size()) {
                result = LoadResult::OutsideImage;
                break;
            }
            lowest = std::min(lowest, record.address);
            highestEnd = std::max(highestEnd, static_cast<std::uint32_t>(end));
            // A record without data still counts and may widen the image.
            if (!record.data.empty()) {
                std::uint8_t *target = image.data() + record.address;
                // Overlapping records must agree under verify: if 0x41 and then 0x42 are stored at
                // one address, the compare pass finds 0x42 where the first record says 0x41 and
                // refuses the file.
                if (mode == Mode::Store) {
                    std::memcpy(target, record.data.data(), record.data.size());
                } else if (std::memcmp(target, record.data.data(), record.data.size()) != 0) {
                    result = LoadResult::DataMismatch;
                }
            }
            break;
        }
        case 5:
            if (reader.ChecksumError()) {
                result = LoadResult::CountChecksum;
            } else if (CountTooSmall(reader, type)) {
                result = LoadResult::RecordTooShort;
            } else if (reader.S5Count() != reader.DataRecordCount()) {
                result = LoadResult::CountMismatch;
            }
            break;
        case 7:
        case 8:
        case 9:
            if (reader.ChecksumError()) {
                result = type == 7   ? LoadResult::S7Checksum
                         : type == 8 ? LoadResult::S8Checksum
                                     : LoadResult::S9Checksum;
            } else if (CountTooSmall(reader, type)) {
                result = LoadResult::RecordTooShort;
            } else {
                // A later start record replaces an earlier one, even with address 0, which
                // HasStartAddress then reports as missing.
                startAddress = type == 7   ? reader.S7StartAddress()
                               : type == 8 ? reader.S8StartAddress()
                                           : reader.S9StartAddress();
            }
            break;
        default:
            break;  // the reader stops before handing on any other type
        }
        if (result != LoadResult::Ok) {
            break;
        }
    }

    const ReadStop stop = reader.StopReason();
    info_.records = records;
    info_.dataRecords = reader.DataRecordCount();
    info_.endingRecord = stop == ReadStop::EndingRecord;
    if (result != LoadResult::Ok && result != LoadResult::NoRecord) {
        info_.failedRecord = records;
        info_.failedType = reader.RecordType();
        info_.failedOffset = offset;
    } else if (stop == ReadStop::CutShort) {
        info_.failedRecord = records + 1;
        info_.failedType = 0xFF;  // not known: the record is incomplete
        info_.failedOffset = next;
    } else {
        info_.failedRecord = 0;
        info_.failedType = 0;
        info_.failedOffset = next;
    }
    // A refused record leaves the loop with stop still None, so this replaces only Ok or NoRecord.
    if (stop == ReadStop::ReadFailed) {
        result = LoadResult::FileError;
    } else if (result == LoadResult::Ok) {
        // The first failing test names the error. Without a count record the reader compares 0, so
        // a file with data records ends as CountMismatch whatever its start address.
        if (stop == ReadStop::CutShort) {
            result = LoadResult::RecordCutShort;
        } else if (!reader.CountMatches()) {
            result = LoadResult::CountMismatch;
        } else if (!reader.HasStartAddress()) {
            result = LoadResult::NoStartAddress;
        } else if (reader.DataRecordCount() == 0) {
            result = LoadResult::NoDataRecord;
        }
    }

    info_.lowestAddress = lowest;
    info_.highestEnd = highestEnd;
    info_.imageLength = highestEnd - lowest;
    info_.startAddress = startAddress;
    info_.byteTotal = reader.ByteTotal();
    return result;
}

LoadResult cMSLoader::Load(std::string_view path, bool verify, std::span<std::uint8_t> image)
{
    ImageFile file(path);
    if (!file.is_open()) {
        return LoadResult::FileError;
    }
    CMHex reader(file);
    LoadResult result = Pass(reader, Mode::Store, image);
    if (result == LoadResult::Ok && verify) {
        // Reset empties the read-ahead but leaves the file position alone, so the rewind has to
        // come first. If it fails, info_ still holds the store pass.
        result = file.Rewind() ? Pass(reader, Mode::Compare, image) : LoadResult::FileError;
    }
    return result;
}

}  // namespace romfeed::image
