// The text handling of the steps: status numbers, extension checks, command
// forms and progress values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "romfeed/commands.h"
#include "romfeed/extension_check.h"
#include "romfeed/progress.h"
#include "romfeed/reply_text.h"
#include "romfeed/show_error.h"
#include "romfeed/storage_sequence.h"

namespace romfeed_test {
namespace {

// The reply's leading integer counts, with blanks and a sign accepted before it and any text after
// it ignored; a reply without one gives 0. Numbers beyond 32 bits are held at the nearest limit,
// so 4294967296 gives 2147483647 and cannot pass for the 0 of "No error".
TEST(LeadingNumber, AsTheStatusQueryReadsIt)
{
    const std::vector<std::pair<std::string, std::int32_t>> cases{
        {"0,\"No error\"", 0},
        {"-113,\"Undefined header\"", -113},
        {"  +7,x", 7},
        {"No error", 0},
        {"", 0},
        {"4294967296,\"wraps to 0 if taken modulo\"", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto &[reply, number] : cases) {
        EXPECT_EQ(romfeed::LeadingNumber(reply), number) << reply;
    }
}

TEST(RemoveLineFeed, OnlyTheLastReceivedByte)
{
    // The results are compared through c_str(), which stops at the first NUL, so the check holds
    // whether the byte is erased or overwritten with NUL.
    std::string a = "0,\"No error\"\n";
    romfeed::RemoveLineFeed(a, a.size());
    EXPECT_EQ(std::string(a.c_str()), "0,\"No error\"");
    std::string b = "x\n\n";
    romfeed::RemoveLineFeed(b, b.size());
    EXPECT_EQ(std::string(b.c_str()), "x\n");
    std::string c = "x\r\n";
    romfeed::RemoveLineFeed(c, 0);  // nothing received: nothing removed
    EXPECT_EQ(c, "x\r\n");
    std::string d = "ab\n";
    romfeed::RemoveLineFeed(d, 99);  // clamped to the buffer
    EXPECT_EQ(std::string(d.c_str()), "ab");
}

struct ExtensionCase {
    const char *local;
    const char *storage;
    const char *list;
    std::int32_t result;
};

// An item accepts when both extensions equal it, or when the storage name has none and the local
// one matches. If no item accepts, the first item's code is returned: "dat,bin" with new.dat and
// main.bin fails on the storage side for "dat" (-34), although "bin" alone would give -36.
TEST(CheckExtensions, FirstItemDecidesTheCode)
{
    // Items are compared as written: the blank in "bin, dat" belongs to the second item, so .dat
    // does not match it. An empty item does not end the list, as "dat,,bin" shows.
    const std::vector<ExtensionCase> cases{
        {"C:\\fw\\new.BIN", "sys/main.bin", "bin", 0},
        {"new.dat", "sys/main.bin", "dat,bin", -34},
        {"new", "sys/main.bin", "bin", -35},
        {"new.txt", "sys/main.bin", "bin", -36},
        {"new", "sys/main", "anything", 0},
        {"new.BIN", "sys/main", "bin", 0},
        {"new.txt", "sys/main", "bin", -36},
        {"new.dat", "sys/main.dat", "bin, dat", -34},
        {"new.dat", "sys/main.dat", "bin,dat", 0},
        {"new.", "sys/main.", "", 0},  // both empty extensions equal the empty item
        {"new.", "sys/main.", "bin", -34},
        {"dir.d\\new", "sys/main", "d", 0},  // the folder's full stop is no extension
        {"a.tar.gz", "s/b.gz", "GZ", 0},
        {"a.bin", "s/b.bin", "dat,,bin", 0},
        {"a.txt", "s/b.bin", "bin,dat", -36},
        {"a", "s/b.bin", "bin,dat", -35},
    };
    for (const ExtensionCase &c : cases) {
        EXPECT_EQ(romfeed::CheckExtensions(c.local, c.storage, c.list), c.result)
            << c.local << " " << c.storage << " [" << c.list << "]";
    }
}

TEST(CheckNameEndings, LastThreeCharactersWithoutRegardToCase)
{
    EXPECT_EQ(romfeed::CheckNameEndings("a.xyz", "f/a.XYZ", "xyz"), 0);
    // Both names fail here and the code is -32, the one for the second name; -33 means that only
    // the first name fails.
    EXPECT_EQ(romfeed::CheckNameEndings("a.txt", "f/a.bin", "xyz"), -32);
    EXPECT_EQ(romfeed::CheckNameEndings("a.bin", "f/axyz", "xyz"), -33);
    // An ending of four characters can never equal the last three of a name, so the full stop must
    // be left out.
    EXPECT_EQ(romfeed::CheckNameEndings("a.xyz", "f/a.xyz", ".xyz"), -32);
    EXPECT_EQ(romfeed::CheckNameEndings("yz", "yz", "yz"), 0);  // shorter names taken whole
    // Characters, not bytes: "é" is two bytes and one character.
    EXPECT_EQ(romfeed::CheckNameEndings("a.péz", "b.PéZ", "péz"), 0);
}

TEST(Commands, BlockHeadersAndForms)
{
    // The block header is "#", the number of digits in the length, then the length: 65536 has five
    // digits, hence "#565536", and a length of 0 still has one, hence "#10".
    EXPECT_EQ(romfeed::FlashBlockHeader(65536), ":FLASHROM:DIRECTWRITE:EXECUTE #565536");
    EXPECT_EQ(romfeed::FlashBlockHeader(65536).size(), 37u);
    EXPECT_EQ(romfeed::FlashBlockHeader(262144).size(), 38u);
    EXPECT_EQ(romfeed::FileBlockHeader(100), ":FILE:WRITe:EXECUTE #3100");
    EXPECT_EQ(romfeed::FileBlockHeader(300000).size(), 28u);
    EXPECT_EQ(romfeed::FileBlockHeader(0), ":FILE:WRITe:EXECUTE #10");
    EXPECT_EQ(romfeed::FlashOffsetCommand(0xC0000), ":FLASHROM:DIRECTWRITE:OFFSET #H000C0000");
    EXPECT_EQ(romfeed::FlashOffsetCommand(0xFFFFFFFF), ":FLASHROM:DIRECTWRITE:OFFSET #HFFFFFFFF");
    EXPECT_EQ(romfeed::DumpCommand(0xAB, 12), ":DUMPBIN? #H000000AB,12,BYTE,0");
    // The temporary and backup names stay in the target's folder; only the last part of the path
    // is replaced.
    const auto names = romfeed::SplitStoragePath("a/b/c.bin");
    EXPECT_EQ(names.temporary, "a/b/temp.bin");
    EXPECT_EQ(names.backup, "a/b/backup2.bin");
    EXPECT_EQ(names.target, "a/b/c.bin");
}

TEST(ProgressValues, BlocksAndChunks)
{
    // Blocks are rounded up and 300 is divided by their count: 200000 bytes in blocks of 65536
    // make 4, so 75. Above 300 blocks the integer division gives 0.
    EXPECT_EQ(romfeed::BlockProgressValue(200000, 65536), 75);
    EXPECT_EQ(romfeed::BlockProgressValue(100, 1000), 300);
    EXPECT_EQ(romfeed::BlockProgressValue(400, 1), 0);
    EXPECT_EQ(romfeed::ChunkProgressValue(3 * 1048576), 40);
    EXPECT_EQ(romfeed::ChunkProgressValue(1), 120);
    // Zero bytes count as one chunk, so the value is 120 as for a single byte.
    EXPECT_EQ(romfeed::ChunkProgressValue(0), 120);
    EXPECT_EQ(romfeed::ChunkProgressValue(200 * 1048576), 0);
}

TEST(Messages, FilledInOrder)
{
    EXPECT_EQ(romfeed::FormatMessage(3012, {7, 6}),
              "Verify inside: Length disagreement of verify data: Rlen=7 length=6.");
    EXPECT_EQ(romfeed::FormatMessage(3020, {"writeSize 0"}), "Download parameter error: writeSize 0");
    EXPECT_EQ(romfeed::FormatMessage(3004, {1, 2}),
              "Download file: Read error length disagreement. Read length = 1 . Length  that wants "
              "to read = 2.");
}

// The Japanese block carries the same English texts: callers match them.
TEST(Messages, SameTextsWhateverTheLocale)
{
    std::vector<std::string> english;
    for (std::uint32_t number = 3000; number <= 3020; ++number) {
        english.push_back(romfeed::FormatMessage(number, {}));
        // An empty text would make the comparison below pass without proving anything.
        EXPECT_FALSE(english.back().empty()) << number;
    }
    const char *saved = std::getenv("LC_ALL");
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    for (std::uint32_t number = 3000; number <= 3020; ++number) {
        EXPECT_EQ(romfeed::FormatMessage(number, {}), english[number - 3000]) << number;
    }
    // The environment is put back for later tests in this process; a variable that was unset is
    // removed again, not left empty.
    if (saved != nullptr) {
        ::setenv("LC_ALL", previous.c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

}  // namespace
}  // namespace romfeed_test
