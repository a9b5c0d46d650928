// CMSOpe: the reader of S-records in binary form that the image loader walks.
//
// A record is: type byte, count byte N, then N bytes (address, data,
// checksum). "The record" below is the one ReadRecord took last. The address
// accessors read most significant byte first and do not check the record's
// type; they never read past the record (missing bytes read as 0), and a data
// length below 0 means the count is too small for the address.
#pragma once

#include <cstdint>
#include <span>

namespace romfeed::image {

// Why ReadRecord returned false.
enum class ReadStop {
    None,          // it has not returned false since the last Reset
    EndOfFile,     // the file ended between two records
    CutShort,      // the file ended inside a record
    EndingRecord,  // a record of type 4, 6 or above 9 ends the reading
    ReadFailed,    // the file could not be read
};

class CMSOpe {
public:
    virtual ~CMSOpe() = default;

    // Starts a pass: empties the read-ahead and zeroes the counters. The file
    // position is left where it is.
    virtual void Reset() = 0;
    // The count byte and the N bytes after it do not add up to 0xFF.
    virtual bool ChecksumError() const = 0;
    // Takes the next record and counts it; false at the end of the reading.
    virtual bool ReadRecord() = 0;
    // The last count record's value (0 without one) equals the data records read.
    virtual bool CountMatches() const = 0;
    // The last start-address record carried an address other than 0.
    virtual bool HasStartAddress() const = 0;
    virtual std::uint8_t RecordType() const = 0;
    // Records of types 1, 2 and 3 read since Reset.
    virtual std::uint32_t DataRecordCount() const = 0;
    // Sum of the count bytes of the records read since Reset.
    virtual std::int64_t ByteTotal() const = 0;

    virtual std::uint32_t S0Address() const = 0;
    virtual std::span<const std::uint8_t> S0Data() const = 0;
    virtual int S0DataLength() const = 0;
    virtual std::uint32_t S1Address() const = 0;
    virtual std::span<const std::uint8_t> S1Data() const = 0;
    virtual int S1DataLength() const = 0;
    virtual std::uint32_t S2Address() const = 0;
    virtual std::span<const std::uint8_t> S2Data() const = 0;
    virtual int S2DataLength() const = 0;
    virtual std::uint32_t S3Address() const = 0;
    virtual std::span<const std::uint8_t> S3Data() const = 0;
    virtual int S3DataLength() const = 0;
    // 16-bit for N = 3, 24-bit for N = 4, else 32-bit.
    virtual std::uint32_t S5Count() const = 0;
    virtual std::uint32_t S7StartAddress() const = 0;
    virtual std::uint32_t S8StartAddress() const = 0;
    virtual std::uint32_t S9StartAddress() const = 0;

    // The record's count byte N.
    virtual std::uint8_t RecordLength() const = 0;
    virtual ReadStop StopReason() const = 0;
};

}  // namespace romfeed::image
