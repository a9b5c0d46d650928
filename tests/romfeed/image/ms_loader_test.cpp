// The binary S-record loader on hand-built files: what it accepts, what it
// refuses with which result, and the image it builds.
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "romfeed/image/binary_record_reader.h"
#include "romfeed/image/image_file.h"
#include "romfeed/image/ms_loader.h"
#include "tests/romfeed/image/record_builder.h"

namespace romfeed::image::test {
namespace {

// Feeds hand-built binary S-record files to cMSLoader and checks the result, the image bytes and
// the image information. Most tests go through LoadBytes, which writes a file, loads it into a
// blank image and returns everything in one Loaded. A table of small files covers the results, and
// further tests cover record lengths, data placement, the storing and comparing passes, records
// that cross the read-ahead buffer, and paths that are not regular files.
struct Loaded {
    LoadResult result;
    Bytes image;
    ImageInfo info;
};

// The image and information are returned even when the file is refused, so a caller checks result
// first. With verify false the load leaves out the comparing pass.
Loaded LoadBytes(const Bytes &file, bool verify = true)
{
    TempDir dir;
    const std::string path = dir.Write("image.bin", file);
    // The image must have its full size before Load, which writes into it; the 0xFF fill is what
    // gaps between records still show afterwards.
    Loaded out{LoadResult::Ok, Bytes(kImageSize, 0xFF), {}};
    cMSLoader loader;
    out.result = loader.Load(path, verify, out.image);
    out.info = loader.GetImageInfo();
    return out;
}

// Covers addresses 0 to 3, and kData1 covers 0x10 and 0x11, which leaves a gap of 12 bytes. These
// constants are initialised from top to bottom, so they must stay above kValid and the table that
// use them.
const Bytes kData0 = S1(0x0000, {0x11, 0x22, 0x33, 0x44});
const Bytes kData1 = S1(0x0010, {0x55, 0x66});
// The count of 2 fits only files with exactly two data records before it; other files bring their
// own S5.
const Bytes kTail = Join({S5(2), S9(0x0100)});

struct ResultCase {
    // Becomes part of the test's name, so it must be unique in the table and made of characters
    // googletest accepts there.
    const char *name;
    Bytes file;
    LoadResult expected;
};

// Googletest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const ResultCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoaderResult : public ::testing::TestWithParam<ResultCase> {};

// Where a file has several faults, the expected result also fixes which check wins.
// HeaderAndStartOnly lacks both data and a count record and must give NoDataRecord, not
// CountMismatch.
TEST_P(LoaderResult, Matches)
{
    EXPECT_EQ(LoadBytes(GetParam().file).result, GetParam().expected);
}

// A complete image, also used as a prefix: cases that append to it show what may follow the start
// address and what is still refused there.
const Bytes kValid = Join({S0("hdr"), kData0, kData1, kTail});

// Some values are chosen so that a shortcut in the loader would show. The count 0x010001 has 1 in
// its low 16 bits, so reading two bytes would wrongly match one data record. The start address
// 0x01000000 is zero unless its top byte is read. Two bytes at 0xFFFFFFFF end at 1 in 32-bit
// arithmetic, which would seem to lie inside the image. A count record is compared with the data
// records before it, so S5(1) and a later S5(2) can both be right.
INSTANTIATE_TEST_SUITE_P(
    HandBuilt, LoaderResult,
    ::testing::Values(
        ResultCase{"Valid", kValid, LoadResult::Ok},
        ResultCase{"TextSRecords", Bytes{'S', '1', '0', '7', '0', '0', '0', '0', '1', '1', '2', '2', 'C', 'C', '\n'},
                   LoadResult::NoRecord},
        ResultCase{"EmptyFile", {}, LoadResult::NoRecord}, ResultCase{"OneByte", {0x01}, LoadResult::NoRecord},
        ResultCase{"FirstRecordCutShort", Truncated(kData0, 1), LoadResult::NoRecord},
        ResultCase{"FirstRecordEndsReading", Join({Record(6, {0, 0}), kValid}), LoadResult::NoRecord},
        // Checksums, one per record type.
        ResultCase{"HeaderChecksum", Join({BadChecksum(S0("hdr")), kData0, kData1, kTail}), LoadResult::HeaderChecksum},
        ResultCase{"S1Checksum", Join({kData0, BadChecksum(kData1), kTail}), LoadResult::S1Checksum},
        ResultCase{"S2Checksum", Join({BadChecksum(S2(0x10, {1})), S5(1), S9(1)}), LoadResult::S2Checksum},
        ResultCase{"S3Checksum", Join({BadChecksum(S3(0x10, {1})), S5(1), S9(1)}), LoadResult::S3Checksum},
        ResultCase{"CountChecksum", Join({kData0, kData1, BadChecksum(S5(2)), S9(1)}), LoadResult::CountChecksum},
        ResultCase{"S7Checksum", Join({kData0, S5(1), BadChecksum(S7(1))}), LoadResult::S7Checksum},
        ResultCase{"S8Checksum", Join({kData0, S5(1), BadChecksum(S8(1))}), LoadResult::S8Checksum},
        ResultCase{"S9Checksum", Join({kData0, S5(1), BadChecksum(S9(1))}), LoadResult::S9Checksum},
        // Count records.
        ResultCase{"NoCountRecord", Join({kData0, kData1, S9(0x0100)}), LoadResult::CountMismatch},
        ResultCase{"CountOneShortAtItsRecord", Join({kData0, kData1, S5(1), S9(0x0100)}), LoadResult::CountMismatch},
        ResultCase{"CountBeforeLaterDataRecord", Join({kData0, S5(1), kData1, S9(0x0100)}), LoadResult::CountMismatch},
        ResultCase{"TwoCountRecordsBothRight", Join({kData0, S5(1), kData1, S5(2), S9(0x0100)}), LoadResult::Ok},
        ResultCase{"Count24Bit", Join({kData0, S5(1, 3), S9(1)}), LoadResult::Ok},
        ResultCase{"Count24BitReadsAllThreeBytes", Join({kData0, S5(0x010001, 3), S9(1)}), LoadResult::CountMismatch},
        ResultCase{"Count32Bit", Join({kData0, S5(1, 4), S9(1)}), LoadResult::Ok},
        ResultCase{"Count32BitReadsAllFourBytes", Join({kData0, S5(0x01000001, 4), S9(1)}), LoadResult::CountMismatch},
        // Start addresses: the last one counts, 0 counts as missing.
        ResultCase{"StartAddressZero", Join({kData0, kData1, S5(2), S9(0)}), LoadResult::NoStartAddress},
        ResultCase{"NoStartAddress", Join({kData0, kData1, S5(2)}), LoadResult::NoStartAddress},
        ResultCase{"LastStartAddressZero", Join({kData0, S9(0x100), S5(1), S7(0)}), LoadResult::NoStartAddress},
        ResultCase{"LastStartAddressSet", Join({kData0, S9(0), S5(1), S8(0x010000)}), LoadResult::Ok},
        ResultCase{"S7ReadsTopByte", Join({kData0, S5(1), S7(0x01000000)}), LoadResult::Ok},
        // Records after the start address are still read and checked.
        ResultCase{"DataAfterStartAddressCounted", Join({kData0, S5(1), S9(0x100), kData1}), LoadResult::CountMismatch},
        ResultCase{"BadRecordAfterStartAddress", Join({kValid, BadChecksum(S0("x"))}), LoadResult::HeaderChecksum},
        // Types 4, 6 and above 9 end the reading; the end checks decide.
        ResultCase{"Type6BetweenDataRecords", Join({kData0, Record(6, {0, 0}), kData1, S5(2), S9(0x100)}),
                   LoadResult::CountMismatch},
        ResultCase{"Type4AfterCompleteImage", Join({kValid, Record(4, {0, 0}), Bytes{0x01, 0x99}}), LoadResult::Ok},
        ResultCase{"PaddingWithFFAfterImage", Join({kValid, Bytes(64, 0xFF)}), LoadResult::Ok},
        ResultCase{"CutEndingRecordAfterImage", Join({kValid, Bytes{0x06, 0x20, 0x00}}), LoadResult::Ok},
        ResultCase{"Type10EndsReading", Join({kData0, Record(10, {}), S5(1), S9(1)}), LoadResult::CountMismatch},
        // Overlapping data records.
        ResultCase{"OverlapSameBytes", Join({kData0, S1(0x0002, {0x33, 0x44}), S5(2), S9(1)}), LoadResult::Ok},
        ResultCase{"OverlapDifferentBytes", Join({kData0, S1(0x0002, {0x33, 0x45}), S5(2), S9(1)}),
                   LoadResult::DataMismatch},
        // Data records must lie inside the 1 MiB image.
        ResultCase{"EndsAtImageEnd", Join({S2(0x0FFFFE, {1, 2}), S5(1), S9(1)}), LoadResult::Ok},
        ResultCase{"OneBytePastImageEnd", Join({S2(0x0FFFFF, {1, 2}), S5(1), S9(1)}), LoadResult::OutsideImage},
        ResultCase{"FarPastImageEnd", Join({S3(0x80000000, {1}), S5(1), S9(1)}), LoadResult::OutsideImage},
        ResultCase{"AddressWrapsAround", Join({S3(0xFFFFFFFF, {1, 2}), S5(1), S9(1)}), LoadResult::OutsideImage},
        // Counts too small for the record's address (checksums right).
        ResultCase{"S1CountTooSmall", Join({Record(1, {0x00}), S5(1), S9(1)}), LoadResult::RecordTooShort},
        ResultCase{"S2CountTooSmall", Join({Record(2, {0x00, 0x00}), S5(1), S9(1)}), LoadResult::RecordTooShort},
        ResultCase{"S3CountTooSmall", Join({Record(3, {0x00, 0x00, 0x00}), S5(1), S9(1)}), LoadResult::RecordTooShort},
        ResultCase{"S3NoAddressAtAll", Join({Record(3, {}), S5(1), S9(1)}), LoadResult::RecordTooShort},
        ResultCase{"S5CountTooSmall", Join({kData0, Record(5, {0x01}), S9(1)}), LoadResult::RecordTooShort},
        ResultCase{"S7CountTooSmall", Join({kData0, S5(1), Record(7, {0, 0, 1})}), LoadResult::RecordTooShort},
        ResultCase{"S8CountTooSmall", Join({kData0, S5(1), Record(8, {0, 1})}), LoadResult::RecordTooShort},
        ResultCase{"S9CountTooSmall", Join({kData0, S5(1), Record(9, {1})}), LoadResult::RecordTooShort},
        ResultCase{"S0CountTooSmall", Join({Record(0, {}), kValid}), LoadResult::RecordTooShort},
        ResultCase{"EmptyDataRecordAllowed", Join({kData0, S1(0x20, {}), S5(2), S9(1)}), LoadResult::Ok},
        // The file ending inside a record.
        ResultCase{"CutInLastRecord", Truncated(kValid, 1), LoadResult::RecordCutShort},
        ResultCase{"CutInDataRecord", Join({kData0, Truncated(kData1, 3)}), LoadResult::RecordCutShort},
        ResultCase{"CutAfterTypeByte", Join({kValid, Bytes{0x01}}), LoadResult::RecordCutShort},
        ResultCase{"CutAfterCountByte", Join({kValid, Bytes{0x01, 0x05}}), LoadResult::RecordCutShort},
        // Images without data.
        ResultCase{"HeaderAndStartOnly", Join({S0("hdr"), S9(0x100)}), LoadResult::NoDataRecord},
        ResultCase{"ZeroCountAndStartOnly", Join({S0("hdr"), S5(0), S9(0x100)}), LoadResult::NoDataRecord},
        ResultCase{"AllZeroBytes", Bytes(16, 0x00), LoadResult::HeaderChecksum}),
    [](const ::testing::TestParamInfo<ResultCase> &param) { return std::string(param.param.name); });

// The checksum is summed in words; every record length must come out right.
TEST(LoaderChecksum, EveryRecordLength)
{
    // 250 is the most an S3 record can hold: its one-byte count covers 4 address bytes, the data
    // and the checksum, and 4 + 250 + 1 = 255.
    for (std::size_t length = 0; length <= 250; ++length) {
        SCOPED_TRACE(length);
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) {
            data[i] = static_cast<std::uint8_t>(0xF0 + i * 37);
        }
        EXPECT_EQ(LoadBytes(Join({S3(0x100, data), S5(1), S9(1)})).result, LoadResult::Ok);
        Bytes bad = S3(0x100, data);
        // The record is 7 + length bytes long, so the middle index is at least 3 and never hits
        // the type or count byte. Adding 1 shifts the 8-bit sum by 1 even when the byte wraps from
        // 0xFF to 0, so the checksum must fail at every length.
        bad[bad.size() / 2] = static_cast<std::uint8_t>(bad[bad.size() / 2] + 1);
        EXPECT_EQ(LoadBytes(Join({bad, S5(1), S9(1)})).result, LoadResult::S3Checksum);
    }
}

TEST(LoaderImage, PlacesDataAtItsAddressAndLeavesGapsBlank)
{
    const Loaded loaded = LoadBytes(kValid);
    ASSERT_EQ(loaded.result, LoadResult::Ok);
    const Bytes expectedHead{0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x66, 0xFF};
    EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), loaded.image.begin()));
    // 0x12 is the first address after kData1; from there to the end nothing was stored.
    EXPECT_TRUE(std::all_of(loaded.image.begin() + 0x12, loaded.image.end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(loaded.info.lowestAddress, 0u);
    // The end is exclusive: the last stored byte is at 0x11.
    EXPECT_EQ(loaded.info.highestEnd, 0x12u);
    EXPECT_EQ(loaded.info.imageLength, 0x12u);
    EXPECT_EQ(loaded.info.startAddress, 0x100u);
    // Count bytes: header 6, data 7 and 5, count 3, start 3.
    EXPECT_EQ(loaded.info.byteTotal, 6 + 7 + 5 + 3 + 3);
}

// With data starting above 0 the end and the length differ: 0x020003 is still an address, while
// the length is 0x020003 - 0x020000 = 3.
TEST(LoaderImage, LowestAddressAboveZeroKeepsHighestEnd)
{
    const Loaded loaded = LoadBytes(Join({S2(0x020000, {0xA1, 0xA2, 0xA3}), S5(1), S8(0x020000)}));
    ASSERT_EQ(loaded.result, LoadResult::Ok);
    EXPECT_EQ(loaded.info.lowestAddress, 0x020000u);
    EXPECT_EQ(loaded.info.highestEnd, 0x020003u);
    EXPECT_EQ(loaded.info.imageLength, 3u);
    EXPECT_TRUE(std::all_of(loaded.image.begin(), loaded.image.begin() + 0x020000, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(loaded.image[0x020002], 0xA3);
}

TEST(LoaderImage, StoringPassLetsLaterRecordsOverwriteAndOnlyTheSecondPassRefuses)
{
    // The second record replaces the 0x33 that kData0 put at address 2 with 0x77.
    const Bytes file = Join({kData0, S1(0x0002, {0x77}), S5(2), S9(1)});
    const Loaded once = LoadBytes(file, false);
    ASSERT_EQ(once.result, LoadResult::Ok);
    EXPECT_EQ(once.image[2], 0x77);
    // Comparing kData0 again finds 0x77 where the record holds 0x33.
    EXPECT_EQ(LoadBytes(file, true).result, LoadResult::DataMismatch);
}

// The passes one at a time through the reader interface, as Load runs them:
// each pass starts its counts again, and only the comparing pass sees that a
// later record changed bytes of an earlier one.
TEST(LoaderPasses, ThroughTheReaderInterface)
{
    TempDir dir;
    const std::string overlapping = dir.Write("overlap.bin", Join({kData0, S1(0x0001, {0x99}), S5(2), S9(1)}));
    struct Case {
        std::string path;
        LoadResult compared;
        std::uint32_t recordsCompared;  // the pass stops at the first record that disagrees
    };
    for (const auto &[path, compared, recordsCompared] :
         {Case{dir.Write("valid.bin", kValid), LoadResult::Ok, 2}, Case{overlapping, LoadResult::DataMismatch, 1}}) {
        SCOPED_TRACE(path);
        ImageFile file(path);
        ASSERT_TRUE(file.is_open());
        CMHex hex(file);
        // ParseRecords is called through the base-class reference, so the passes use only what the
        // reader interface offers.
        CMSOpe &reader = hex;
        Bytes image(kImageSize, 0xFF);
        cMSLoader loader;
        EXPECT_EQ(loader.ParseRecords(reader, cMSLoader::Mode::Store, image), LoadResult::Ok);
        EXPECT_EQ(reader.DataRecordCount(), 2u);
        // The first pass has read the file to its end, so the second needs it back at the start.
        ASSERT_TRUE(file.Rewind());
        EXPECT_EQ(loader.ParseRecords(reader, cMSLoader::Mode::Compare, image), compared);
        // For the valid file this is 2 again and not 4, as the count restarts with each pass. In
        // the overlapping file the first record already disagrees, with 0x99 at address 1 instead
        // of 0x22, so the count stays at 1.
        EXPECT_EQ(reader.DataRecordCount(), recordsCompared);
    }
}

Bytes RandomBytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 generator(seed);
    Bytes out(size);
    for (auto &b : out) {
        b = static_cast<std::uint8_t>(generator());
    }
    return out;
}

// S0 records of exactly `size` bytes in all (at least 5).
Bytes Filler(std::size_t size)
{
    Bytes out;
    while (size > 0) {
        // Whole records are 5 to 257 bytes; leave a remainder of at least 5.
        std::size_t part = std::min<std::size_t>(size, 257);
        // Example: for 260 bytes a part of 257 would leave 3, too few for a record, so the part
        // becomes 255 and leaves 5.
        if (size - part != 0 && size - part < 5) {
            part = size - 5;
        }
        // An S0 record adds 5 bytes to its text: type, count, two address bytes and checksum.
        Append(out, S0(std::string(part - 5, 'f')));
        size -= part;
    }
    return out;
}

// A data record that starts a few bytes before the read-ahead buffer ends, so
// that it is put together across a refill.
class ReadAheadBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReadAheadBoundary, RecordAcrossRefillLoads)
{
    // The number of bytes from the start of the S3 record to the boundary at 0x100000.
    const std::size_t before = GetParam();
    const Bytes payload = RandomBytes(200, static_cast<unsigned>(before));
    // Filler consists of header records, which are not counted as data, so a count of 1 is right.
    const Bytes file = Join({Filler(0x100000 - before), S3(0x1234, payload), S5(1), S9(1)});
    const Loaded loaded = LoadBytes(file);
    ASSERT_EQ(loaded.result, LoadResult::Ok);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), loaded.image.begin() + 0x1234));
}

// The S3 record is 207 bytes long. The offsets split it after the type, after the count, inside
// the address, after the address, inside the data and just before the checksum; with 207 it ends
// at the boundary and the count record starts there.
INSTANTIATE_TEST_SUITE_P(Offsets, ReadAheadBoundary, ::testing::Values(1u, 2u, 3u, 6u, 100u, 206u, 207u));

TEST(LoaderImage, FileEndingExactlyAtReadAheadSizeLoads)
{
    const Bytes tail = Join({kData0, S5(1), S9(1)});
    const Bytes file = Join({Filler(0x100000 - tail.size()), tail});
    // Guards the test itself: one byte more or less and the file would no longer end on the
    // boundary.
    ASSERT_EQ(file.size(), 0x100000u);
    EXPECT_EQ(LoadBytes(file).result, LoadResult::Ok);
}

TEST(LoaderImage, FullImageLargerThanReadAheadMatchesSource)
{
    const Bytes source = RandomBytes(kImageSize, 7);
    Bytes file = S0("full");
    std::uint32_t records = 0;
    // The step of 250 fills each record to its limit. 1048576 bytes take 4195 records, the last
    // with the remaining 76 bytes.
    for (std::size_t address = 0; address < kImageSize; address += 250, ++records) {
        const std::size_t size = std::min<std::size_t>(250, kImageSize - address);
        Append(file, S3(static_cast<std::uint32_t>(address),
                        Bytes(source.begin() + static_cast<std::ptrdiff_t>(address),
                              source.begin() + static_cast<std::ptrdiff_t>(address + size))));
    }
    Append(file, Join({S5(records, 3), S7(0x400)}));
    // Makes sure the file really needs more than one buffer fill, or the test would prove nothing
    // about refills.
    ASSERT_GT(file.size(), CMHex::kReadAheadSize);
    const Loaded loaded = LoadBytes(file);
    ASSERT_EQ(loaded.result, LoadResult::Ok);
    EXPECT_EQ(loaded.image, source);
    EXPECT_EQ(loaded.info.highestEnd, kImageSize);
}

TEST(LoaderFile, WhatIsNotAReadableRegularFileIsRefused)
{
    TempDir dir;
    Bytes image(kImageSize, 0xFF);
    cMSLoader loader;
    const std::string fifo = (dir.path() / "fifo").string();
    // No writer ever opens this pipe, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string valid = dir.Write("valid.bin", kValid);

    EXPECT_EQ(loader.Load((dir.path() / "missing.bin").string(), true, image), LoadResult::FileError);
    EXPECT_EQ(loader.Load(dir.path().string(), true, image), LoadResult::FileError);
    EXPECT_EQ(loader.Load(fifo, true, image), LoadResult::FileError);  // and does not wait for a writer
    // The path holds a zero byte after the name of a valid file. Cut at that byte, as a C string
    // would be, it would load that file, so it must be refused instead.
    EXPECT_EQ(loader.Load(valid + std::string(1, '\0') + "x", true, image), LoadResult::FileError);
    // The same loader and image still work after the four refusals.
    EXPECT_EQ(loader.Load(valid, true, image), LoadResult::Ok);
}

}  // namespace
}  // namespace romfeed::image::test
