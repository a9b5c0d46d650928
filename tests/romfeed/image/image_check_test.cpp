// The reasons given for a refused image: which record, at which byte, and
// what is wrong, on hand-built files.
#include <string>

#include <gtest/gtest.h>

#include "romfeed/image/image_check.h"
#include "tests/romfeed/image/record_builder.h"

namespace romfeed::image::test {
namespace {

// Writes each hand-built file to a temporary directory, runs CheckImageFile on it and compares
// both the result code and the whole reason text. Reasons number records from 1 but bytes from 0,
// and they describe the file in record order. The last check covers a path that was never created.
TEST(ImageCheck, RefusalSaysWhichRecordAndWhy)
{
    // Record sizes: kData0 9 bytes, kData1 7, S5 and S9 5 each.
    const Bytes data0 = S1(0x0000, {0x11, 0x22, 0x33, 0x44});
    // The offsets in the reasons follow from these sizes: data1 is record 2 at byte 9, and a count
    // record after it is record 3 at byte 9 + 7 = 16.
    const Bytes data1 = S1(0x0010, {0x55, 0x66});
    struct Case {
        const char *name;
        Bytes file;
        // One result can stand for several reasons. CountMismatch covers a wrong count, an absent
        // count record and a reading that ended before the count record was reached.
        LoadResult result;
        // Compared word for word, and empty for an accepted file. In the overlap case both records
        // cover address 3, the first with 0x44 and the second with 0x45; the later byte stays in
        // the image, so it is record 1 that no longer matches and is named.
        std::string reason;
    } const cases[] = {
        {"valid", Join({data0, data1, S5(2), S9(0x100)}), LoadResult::Ok, ""},
        {"bad checksum", Join({data0, BadChecksum(data1), S5(2), S9(0x100)}), LoadResult::S1Checksum,
         "record 2 at byte 9 (type 1): bad checksum"},
        {"count record wrong", Join({data0, data1, S5(1), S9(0x100)}), LoadResult::CountMismatch,
         "record 3 at byte 16 (type 5): the count record's value differs from the number of data records before "
         "it"},
        {"no count record", Join({data0, data1, S9(0x100)}), LoadResult::CountMismatch,
         "missing count record: no count record (type 5) follows the last of the 2 data records"},
        {"type 6 ends the reading", Join({data0, Record(6, {0, 0}), data1, S5(2), S9(0x100)}),
         LoadResult::CountMismatch,
         "missing count record: no count record (type 5) follows the last of the 1 data records (reading stopped "
         "at byte 9: a record of type 4, 6 or above 9 ends the image there)"},
        {"cut short", Join({data0, Truncated(data1, 3)}), LoadResult::RecordCutShort,
         "record 2 at byte 9 is cut short by the end of the file"},
        {"first record cut short", Truncated(data0, 1), LoadResult::NoRecord,
         "record 1 at byte 0 is cut short by the end of the file"},
        {"text S-records", Bytes{'S', '1', '0', '5', '0', '0', '0', '0', 'F', 'A', '\n'}, LoadResult::NoRecord,
         "byte 0 is not a record type (0 to 3, 5, 7 to 9): not a binary S-record image (a text S-record file is "
         "not accepted)"},
        {"empty", {}, LoadResult::NoRecord, "the file is empty: no record"},
        {"start address 0", Join({data0, data1, S5(2), S9(0)}), LoadResult::NoStartAddress,
         "missing start address: no start-address record (type 7, 8 or 9), or its address is 0"},
        // The second record overwrites the first, whose bytes then differ.
        {"overlap differs", Join({data0, S1(0x0002, {0x33, 0x45}), S5(2), S9(1)}), LoadResult::DataMismatch,
         "record 1 at byte 0 (type 1): its data differs from what another record puts at the same address (or the "
         "file changed while it was read)"},
        {"beyond the image", Join({S2(0x0FFFFF, {1, 2}), S5(1), S9(1)}), LoadResult::OutsideImage,
         "record 1 at byte 0 (type 2): its data lies beyond the 1 MiB flash image"},
        {"count too small", Join({data0, Record(1, {0x00}), S5(2), S9(1)}), LoadResult::RecordTooShort,
         "record 2 at byte 9 (type 1): its count is too small for its address and checksum"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // Puts the case name into a failure message, since all cases share the same two checks.
        SCOPED_TRACE(c.name);
        const ImageVerdict verdict = CheckImageFile(dir.Write("image.bin", c.file));
        EXPECT_EQ(verdict.result, c.result);
        EXPECT_EQ(verdict.reason, c.reason);
    }
    // A file that cannot be opened has no record or byte to point at, so the reason is a plain
    // sentence.
    const ImageVerdict missing = CheckImageFile((dir.path() / "absent.bin").string());
    EXPECT_EQ(missing.result, LoadResult::FileError);
    EXPECT_EQ(missing.reason, "the file cannot be opened or read");
}

}  // namespace
}  // namespace romfeed::image::test
