// Results of reading a binary S-record image file. Only the load step sees
// these numbers; it turns every one but Ok into the library's format error.
#pragma once

#include <cstdint>

namespace romfeed::image {

enum class LoadResult : std::int32_t {
    Ok = 0,
    FileError = 602,        // cannot be opened (not a regular file), read, or moved back to its start
    NoRecord = 1000,        // not a single record could be read
    RecordCutShort = 1001,  // the file ends inside a record
    HeaderChecksum = 1002,
    S1Checksum = 1003,
    S2Checksum = 1004,
    S3Checksum = 1005,
    CountChecksum = 1007,
    S7Checksum = 1009,
    S8Checksum = 1010,
    S9Checksum = 1011,
    CountMismatch = 1015,   // a count record, or the last one at the end, disagrees with the data records
    DataMismatch = 1016,    // second pass: a data byte differs from the image
    NoStartAddress = 1017,  // no start-address record, or its address is 0
    RecordTooShort = 1018,  // count smaller than the record's address width plus its checksum
    OutsideImage = 1019,    // data record reaching past the end of the image buffer
    NoDataRecord = 1020,    // valid records, but none of them carries data
};

}  // namespace romfeed::image
