// downloadFile through the real link and the simulated instrument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// Runs downloadFile from end to end: a file is written to disk, sent to a simulated instrument,
// and the result is judged by return code, progress notices, message boxes, received commands and
// flash contents. The expected order is preparation, file reading, an offset and a data command
// per block, then the read-back and the comparison. Address 0 is a special case in which the file
// is parsed as S-records instead of being stored as it is. Tests that look at the flash or the
// command log stop the session first.
class DownloadFile : public OnEachTransport {};
ROMFEED_ON_EACH_TRANSPORT(DownloadFile);

// Builds the notices of a successful run. In the cases here the write value is 300 divided by the
// number of blocks and the read value 120 divided by the number of chunks, both rounded down: 4
// blocks give 75 each, 3 chunks give 40 each.
std::vector<Notice> FlashStream(std::size_t blocks, std::intptr_t writeValue, std::size_t chunks,
                                std::intptr_t readValue)
{
    std::vector<Notice> out{N(PROGRESS_PREPARE, 50), N(PROGRESS_FILE_READ, 50)};
    // One notice per block with the same value each time; no blocks, as for an empty file, adds
    // nothing.
    out.insert(out.end(), blocks, N(PROGRESS_WRITE, writeValue));
    out.insert(out.end(), chunks, N(PROGRESS_READ, readValue));
    out.push_back(N(PROGRESS_VERIFY, 50));
    return out;
}

TEST_P(DownloadFile, WritesBlocksAtTheirOffsetsAndVerifies)
{
    SimSession session({}, {}, transport());
    TempDir files;
    // 200000 is 3 x 65536 + 3392, so the fourth block is a short one.
    const auto data = Pattern(200000);
    const auto path = files.write("fw.bin", data);
    ProgressRecorder progress(false);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0xC0000, 65536, progress.window()), 0);
    // The 200000 bytes come back in a single chunk, so one read notice carries the whole 120.
    EXPECT_EQ(progress.notices(), FlashStream(4, 75, 1, 120));
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();

    // Offsets rise by 65536, which is 0x10000. In the data header the digit after # says how many
    // length digits follow: #565536 is 5 digits, 65536, and #43392 is 4 digits, 3392.
    EXPECT_EQ(ReceivedCommands(session), (std::vector<std::string>{
                                             kPrepare,
                                             ":FLASHROM:DIRECTWRITE:OFFSET #H000C0000",
                                             ":FLASHROM:DIRECTWRITE:EXECUTE #565536<65536 bytes>",
                                             ":FLASHROM:DIRECTWRITE:OFFSET #H000D0000",
                                             ":FLASHROM:DIRECTWRITE:EXECUTE #565536<65536 bytes>",
                                             ":FLASHROM:DIRECTWRITE:OFFSET #H000E0000",
                                             ":FLASHROM:DIRECTWRITE:EXECUTE #565536<65536 bytes>",
                                             ":FLASHROM:DIRECTWRITE:OFFSET #H000F0000",
                                             ":FLASHROM:DIRECTWRITE:EXECUTE #43392<3392 bytes>",
                                             ":DUMPENABLE",
                                             ":DUMPBIN? #H000C0000,200000,BYTE,0",
                                         }));
    EXPECT_EQ(session.flash(0xC0000, data.size()), data);
    // The short last block must not be padded with anything that changes the erased flash behind
    // it.
    EXPECT_EQ(session.flash(0xC0000 + data.size(), 16), std::vector<std::uint8_t>(16, 0xFF));
    // The 16 bytes just below 0xC0000 stay erased too.
    EXPECT_EQ(session.flash(0xBFFF0, 16), std::vector<std::uint8_t>(16, 0xFF));
}

// File length, write size: how many blocks and read-back chunks, and the
// value each progress notice carries.
struct Shape {
    const char *name;
    std::size_t length;
    // The most bytes one data command carries; the last block may be shorter.
    std::uint32_t writeSize;
    std::size_t blocks;
    std::intptr_t writeValue;
    std::size_t chunks;
    // Kept separate from the write value because blocks follow the write size, while read-back
    // chunks hold up to 1048576 bytes whatever the write size is.
    std::intptr_t readValue;
    // An empty list leaves the command texts unchecked, which spares the cases with hundreds of
    // blocks a long list.
    std::vector<std::string> blockMessages;  // the block messages, when checked
};

class DownloadFileShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(DownloadFileShapes, ProgressFollowsBlocksAndChunks)
{
    const Shape &shape = GetParam();
    SimSession session;
    TempDir files;
    const auto data = Pattern(shape.length, 7);
    const auto path = files.write("fw.bin", data);
    ProgressRecorder progress(false);
    MessageCapture boxes;

    // The address is not 0, so the patterned bytes are stored as they are and not parsed as an
    // image.
    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0x100000, shape.writeSize, progress.window()), 0);
    EXPECT_EQ(progress.notices(), FlashStream(shape.blocks, shape.writeValue, shape.chunks, shape.readValue));
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    EXPECT_EQ(session.flash(0x100000, data.size()), data);
    if (!shape.blockMessages.empty()) {
        std::vector<std::string> blocks;
        for (const std::string &line : ReceivedCommands(session)) {
            // Keeps the data commands only; preparation, offsets and read-back are covered by the
            // test above.
            if (line.starts_with(":FLASHROM:DIRECTWRITE:EXECUTE")) {
                blocks.push_back(line);
            }
        }
        EXPECT_EQ(blocks, shape.blockMessages);
    }
}

// The edges are those of the divisions: 400 blocks give 300 / 400 = 0, yet 400 notices still
// arrive, and 300 blocks give 1 each. A file of 1048577 bytes needs a second chunk for its last
// byte, so each chunk signals 120 / 2 = 60. An empty file sends no block but still gets one read
// notice with 120.
INSTANTIATE_TEST_SUITE_P(
    Edges, DownloadFileShapes,
    ::testing::Values(
        Shape{"WriteSizeAboveFile", 100, 1000, 1, 300, 1, 120, {":FLASHROM:DIRECTWRITE:EXECUTE #3100<100 bytes>"}},
        Shape{"FourHundredBlocks", 400, 1, 400, 0, 1, 120, {}}, Shape{"ThreeHundredBlocks", 300, 1, 300, 1, 1, 120, {}},
        Shape{
            "TwoPieceBlock", 262144, 262144, 1, 300, 1, 120, {":FLASHROM:DIRECTWRITE:EXECUTE #6262144<262144 bytes>"}},
        // header (37 bytes) plus data exactly one piece
        Shape{"BlockOfExactlyOnePiece",
              131035,
              131035,
              1,
              300,
              1,
              120,
              {":FLASHROM:DIRECTWRITE:EXECUTE #6131035<131035 bytes>"}},
        Shape{"ThreeChunkReadBack", 3 * 1048576, 1048576, 3, 100, 3, 40, {}},
        Shape{"ChunkRemainder", 1048577, 1048577, 1, 300, 2, 60, {}}, Shape{"EmptyFile", 0, 16, 0, 0, 1, 120, {}}),
    [](const auto &p) { return std::string(p.param.name); });

// Chunks are compared as they arrive; a difference late in the block still
// lets every chunk arrive and be signalled before the verify error.
TEST_P(DownloadFile, DifferenceInALaterChunk)
{
    // Offset 2 x 1048576 + 5 is the sixth byte of the third and last chunk, so two chunks compare
    // equal before the difference appears.
    SimSession session({"--corrupt-readback", std::to_string(2 * 1048576 + 5)}, {}, transport());
    TempDir files;
    const auto data = Pattern(3 * 1048576, 12);
    const auto path = files.write("fw.bin", data);
    ProgressRecorder progress(false);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0x100000, 1048576, progress.window()), -17);
    std::vector<Notice> expected = FlashStream(3, 100, 3, 40);
    // The closing notice is sent only when the comparison succeeds, so it is taken off the
    // expected list.
    expected.pop_back();  // no verify
    EXPECT_EQ(progress.notices(), expected);
    EXPECT_EQ(boxes.texts(),
              std::vector<std::string>{"Verify error: The transmitted data is not corresponding to receive data. "});
    session.stop();
    // Only the copy read back was altered; the flash itself holds the right bytes even though the
    // call reports an error.
    EXPECT_EQ(session.flash(0x100000, data.size()), data);
}

TEST_P(DownloadFile, NullWindowGivesTheSameResultAndFlash)
{
    SimSession session({}, {}, transport());
    TempDir files;
    // With a write size of 32768 this makes two full blocks and one of 4464 bytes.
    const auto data = Pattern(70000, 3);
    const auto path = files.write("fw.bin", data);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0x20000, 32768, nullptr), 0);
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    EXPECT_EQ(session.flash(0x20000, data.size()), data);
}

TEST_P(DownloadFile, BackslashesOpenTheSameFile)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto data = Pattern(5000, 4);
    // The subdirectory makes sure that a separator inside the file's own relative path is
    // converted as well.
    const auto path = files.write("sub/fw.bin", data);
    std::string backslashed = path.string();
    for (char &c : backslashed) {
        if (c == '/') {
            c = '\\';
        }
    }
    // On Linux a backslash is an ordinary character in a file name, so the open would fail if the
    // path were passed on unchanged.
    EXPECT_EQ(downloadFile(session.id(), backslashed.c_str(), 0x4000, 4096, nullptr), 0);
    session.stop();
    EXPECT_EQ(session.flash(0x4000, data.size()), data);
}

TEST_P(DownloadFile, MissingFileShowsThePathWithSlashesAndWritesNothing)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const std::string missing = (files.path() / "no" / "such.bin").string();
    std::string backslashed = missing;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    ProgressRecorder progress(false);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), backslashed.c_str(), 0xC0000, 4096, progress.window()), -3);
    // The message shows the path after conversion, not as the caller wrote it; errno 2 is ENOENT.
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Download file: Open error.:" + missing + " errno=2"});
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "romfeed");
    EXPECT_EQ(boxes.boxes()[0].style, PF_MB_OK | PF_MB_ICONWARNING);
    // Preparation had already succeeded, so its notice is there, but none for reading the file.
    EXPECT_EQ(progress.notices(), std::vector<Notice>{N(PROGRESS_PREPARE, 50)});
    session.stop();
    // No offset command may follow: the file must be in memory before the flash is touched.
    EXPECT_EQ(ReceivedCommands(session), std::vector<std::string>{kPrepare});
}

// The file is read while the instrument is being prepared; a preparation
// that fails is still the only thing reported, whatever the file.
TEST_P(DownloadFile, FailedPreparationIsReportedAloneEvenForAMissingFile)
{
    // Makes the instrument report -222 for the first command matching *SRE, which here is the
    // preparation.
    SimSession session({"--error-at", "*SRE@1=-222"}, {}, transport());
    TempDir files;
    const std::string missing = (files.path() / "none.bin").string();
    MessageCapture boxes;

    // The result is -2 and not the -3 that the file alone would give.
    EXPECT_EQ(downloadFile(session.id(), missing.c_str(), 0xC0000, 4096, nullptr), -2);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Forwarding preparation: Command execution error. comd=" +
                                                      std::string(kPrepare) + " msg=-222,\"Data out of range\""});
}

// An S-record file with a header, two data records that leave a gap from 0x04 to 0x0F, a record
// giving the count of 2 data records, and an end record with the start address.
std::vector<std::uint8_t> SmallImage(std::uint16_t start)
{
    std::vector<std::uint8_t> image;
    Append(image, SRecord(0, 0, 2, {'h', 'd', 'r'}));
    Append(image, SRecord(1, 0x0000, 2, {0x11, 0x22, 0x33, 0x44}));
    Append(image, SRecord(1, 0x0010, 2, {0x55, 0x66}));
    Append(image, SRecord(5, 2, 2));
    Append(image, SRecord(9, start, 2));
    return image;
}

TEST_P(DownloadFile, AddressZeroWritesTheImageFromOffsetZero)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto path = files.write("boot.srec", SmallImage(0x0100));
    ProgressRecorder progress(false);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0, 65536, progress.window()), 0);
    // The parsed image is 0x12 bytes long and so fits in one block, whatever the length of the
    // text file.
    EXPECT_EQ(progress.notices(), FlashStream(1, 300, 1, 120));
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    // Bytes 0x04 to 0x0F belong to no record and must read as 0xFF, like erased flash.
    std::vector<std::uint8_t> expected(0x12, 0xFF);
    expected[0] = 0x11;
    expected[1] = 0x22;
    expected[2] = 0x33;
    expected[3] = 0x44;
    expected[0x10] = 0x55;
    expected[0x11] = 0x66;
    EXPECT_EQ(session.flash(0, 0x12), expected);
    // The image ends after its highest data byte: 0x10 + 2 = 0x12.
    EXPECT_EQ(session.flash(0x12, 1), std::vector<std::uint8_t>{0xFF});
}

TEST_P(DownloadFile, AddressZeroRefusesAFileThatIsNoImage)
{
    SimSession session({}, {}, transport());
    TempDir files;
    // A single header record with a correct checksum, 0x03 complemented being 0xFC, but with no
    // data and no end record.
    const auto path = files.write("text.srec", {'S', '0', '0', '3', '0', '0', '0', '0', 'F', 'C'});
    ProgressRecorder progress(false);
    MessageCapture boxes;

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0, 65536, progress.window()), -10);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Download file: File format error"});
    // The notice for the file comes only after the parsing, so a refused image leaves just the one
    // for preparation.
    EXPECT_EQ(progress.notices(), std::vector<Notice>{N(PROGRESS_PREPARE, 50)});
    session.stop();
    EXPECT_EQ(ReceivedCommands(session), std::vector<std::string>{kPrepare});
}

TEST_P(DownloadFile, NonZeroAddressTakesAnImageFileByteForByte)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto image = SmallImage(0x0100);
    const auto path = files.write("boot.srec", image);

    EXPECT_EQ(downloadFile(session.id(), path.c_str(), 0xC0000, 65536, nullptr), 0);
    session.stop();
    // The flash holds the text of the records, not the bytes they describe.
    EXPECT_EQ(session.flash(0xC0000, image.size()), image);
}

TEST_P(DownloadFile, SecondCallOnTheSameConnectionWorks)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto first = files.write("a.bin", Pattern(3000, 1));
    const auto second = files.write("b.bin", Pattern(5000, 2));
    EXPECT_EQ(downloadFile(session.id(), first.c_str(), 0x1000, 1024, nullptr), 0);
    EXPECT_EQ(downloadFile(session.id(), second.c_str(), 0x8000, 2048, nullptr), 0);
    session.stop();
    // The first file is read after both calls, which also shows that the second left it alone.
    EXPECT_EQ(session.flash(0x1000, 3000), Pattern(3000, 1));
    EXPECT_EQ(session.flash(0x8000, 5000), Pattern(5000, 2));
}

}  // namespace
}  // namespace romfeed_test
