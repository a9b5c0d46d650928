// Arguments the library refuses before anything is sent: -37 with text 3020
// naming what was refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// One call that must be refused. The lambdas spoil a single argument and pass usable values for
// the rest, so the expected text points at that argument.
struct Refusal {
    // Becomes the last part of the gtest name, so it must be unique in the list and hold just
    // letters, digits and underscores.
    const char *name;
    // Runs the export with the session, a folder holding "ok.bin" (10
    // bytes), and a window.
    std::function<std::int32_t(std::int32_t id, const std::string &okFile, pf_window *window)> call;
    std::string shown;  // after "Download parameter error: "
};

std::string Repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

class ParameterRefusals : public ::testing::TestWithParam<Refusal> {};

// A refusal has to leave no trace but its box: no progress notice, and not even the set-up command
// at the instrument.
TEST_P(ParameterRefusals, NothingSentNothingSignalledOneMessage)
{
    const Refusal &c = GetParam();
    SimSession session;
    TempDir files;
    // The file exists and can be read, so the refusal cannot be confused with a failed open.
    const auto ok = files.write("ok.bin", Pattern(10));
    ProgressRecorder progress(true);
    MessageCapture boxes;

    EXPECT_EQ(c.call(session.id(), ok.string(), progress.window()), -37);
    // The whole list is compared, so a second box fails the test just as a wrong text does.
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Download parameter error: " + c.shown});
    EXPECT_TRUE(progress.notices().empty());
    // Joins the serving thread, so nothing can still arrive while the received data is looked at.
    session.stop();
    EXPECT_TRUE(Received(session).empty());
}

const std::string kLongDir = "d/" + Repeat('x', 230);  // fits below 260, not in every command

// Sizes and lengths sit at or just past their limits: 1000000000 is the smallest number of ten
// digits. A block header states how many length digits follow in a single digit, so nine digits is
// the most it can announce.
INSTANTIATE_TEST_SUITE_P(
    Exports, ParameterRefusals,
    ::testing::Values(
        Refusal{"WriteSizeZero", [](auto id, auto &ok, auto w) { return downloadFile(id, ok.c_str(), 0x1000, 0, w); },
                "writeSize 0"},
        Refusal{"WriteSizeTenDigits",
                [](auto id, auto &ok, auto w) { return downloadFile(id, ok.c_str(), 0x1000, 1000000000u, w); },
                "writeSize 1000000000 has ten or more digits"},
        Refusal{"NullLocalPath", [](auto id, auto &, auto w) { return downloadFile(id, nullptr, 0x1000, 16, w); },
                "localPath is null"},
        Refusal{"ExNullStoragePath",
                [](auto id, auto &ok, auto w) { return downloadFileEx(id, ok.c_str(), nullptr, "bin", w); },
                "storagePath is null"},
        Refusal{"ExNullExtensions",
                [](auto id, auto &ok, auto w) { return downloadFileEx(id, ok.c_str(), "s/a.bin", nullptr, w); },
                "extensions is null"},
        Refusal{"ExNoSlash",
                [](auto id, auto &ok, auto w) { return downloadFileEx(id, ok.c_str(), "a.bin", "bin", w); },
                "storagePath has no \"/\" between folder and name"},
        Refusal{"ExQuote",
                [](auto id, auto &ok, auto w) { return downloadFileEx(id, ok.c_str(), "s/a\";*RST;\".bin", "bin", w); },
                "storagePath contains a double quote or a control character"},
        Refusal{"ExLineFeed",
                [](auto id, auto &ok, auto w) { return downloadFileEx(id, ok.c_str(), "s/a\n*RST.bin", "bin", w); },
                "storagePath contains a double quote or a control character"},
        Refusal{"ExPathOf260Characters",
                [](auto id, auto &ok, auto w) {
                    // 2 + 254 + 4 = 260 characters, the first refused length. A copy command
                    // naming this path would exceed 255 as well, so the expected text also shows
                    // that the path's own length is tested first.
                    const std::string path = "s/" + Repeat('y', 254) + ".bin";
                    return downloadFileEx(id, ok.c_str(), path.c_str(), "bin", w);
                },
                "storagePath is 260 characters or more"},
        Refusal{"ExCopyCommandTooLong",
                [](auto id, auto &ok, auto w) {
                    // The path has 232 + 6 = 238 characters and passes the limit of 260. The
                    // command that fails names temp.bin in the same folder: 232 + 9 = 241
                    // characters, plus 16 for :FILE:WRITe:NAME, a space and two quotes, makes 260.
                    const std::string path = kLongDir + "/a.bin";
                    return downloadFileEx(id, ok.c_str(), path.c_str(), "bin", w);
                },
                "command :FILE:WRITe:NAME would be 260 characters, more than 255"},
        Refusal{"FpgaNullExtension",
                [](auto id, auto &ok, auto w) { return downloadFPGAFile(id, ok.c_str(), "a.bin", nullptr, w); },
                "extension is null"},
        Refusal{"FpgaQuote",
                [](auto id, auto &ok, auto w) { return downloadFPGAFile(id, ok.c_str(), "a\".bin", "bin", w); },
                "storagePath contains a double quote or a control character"},
        Refusal{"FpgaNameCommandTooLong",
                [](auto id, auto &ok, auto w) {
                    // This export puts the given path itself into the command: 233 + 4 = 237
                    // characters and the same 19 around them make 256, one more than allowed.
                    const std::string path = Repeat('z', 233) + ".bin";
                    return downloadFPGAFile(id, ok.c_str(), path.c_str(), "bin", w);
                },
                "command :FILE:WRITe:NAME would be 256 characters, more than 255"},
        Refusal{"FlashWriteNull", [](auto id, auto &, auto) { return FlashWrite(id, nullptr); }, "storagePath is null"},
        Refusal{"FlashWriteControl", [](auto id, auto &, auto) { return FlashWrite(id, "a\tb"); },
                "storagePath contains a double quote or a control character"},
        Refusal{"FlashWriteTooLong", [](auto id, auto &, auto) { return FlashWrite(id, Repeat('q', 237).c_str()); },
                "command :FLASh:WRITe:NAME would be 257 characters, more than 255"}),
    [](const auto &p) { return std::string(p.param.name); });

// A sparse file of 4 GiB occupies no disk but is refused by its length.
TEST(ParameterRefusals, FileOfFourGibibytes)
{
    // A plain TEST beside the parameterized suite: it runs once and cannot call GetParam().
    SimSession session;
    TempDir files;
    const auto big = files.path() / "big.bin";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 0x100000000 is 4294967296, one more than an unsigned 32-bit length can hold. ftruncate
        // sets the length without writing data.
        ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
        ::close(fd);
    }
    MessageCapture boxes;
    EXPECT_EQ(downloadFile(session.id(), big.c_str(), 0x1000, 65536, nullptr), -37);
    EXPECT_EQ(downloadFPGAFile(session.id(), big.c_str(), "big.bin", "bin", nullptr), -37);
    // downloadFileEx requires a folder in the storage path, hence "s/", while downloadFPGAFile
    // takes the bare name. Local and storage names both end in bin, so the extension checks have
    // nothing to refuse.
    EXPECT_EQ(downloadFileEx(session.id(), big.c_str(), "s/big.bin", "bin", nullptr), -37);
    EXPECT_EQ(boxes.texts(),
              std::vector<std::string>(3, "Download parameter error: file " + big.string() + " is 4 GiB or more"));
    session.stop();
    EXPECT_TRUE(Received(session).empty());
}

}  // namespace
}  // namespace romfeed_test
