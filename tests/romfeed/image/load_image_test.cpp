// The load step as downloadFile calls it: result, buffer and length handed on,
// the progress message, and the message box on failure.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "platform/window.h"
#include "romfeed/image/load_image.h"
#include "romfeed/image/loader.h"
#include "romfeed/romfeed.h"
#include "tests/romfeed/image/record_builder.h"
#include "tests/support/message_capture.h"

namespace romfeed::image::test {
namespace {

// Calls LoadImageFile on prepared and hand-built files and watches how it reports: return value,
// buffer and length, window messages, and message boxes. The test class owns a window whose
// procedure appends each message to sent_, while a MessageCapture collects the boxes. A good image
// yields data and one progress message without a box; a refused one yields one box, no data and no
// progress.
const std::filesystem::path kFixtures = IMAGE_FIXTURE_DIR;

struct Sent {
    std::uint32_t message;
    std::uintptr_t code;
    std::intptr_t value;
};

// The context is the pointer handed to pf_window_create, so it must be the address of a vector of
// Sent for this cast to hold.
intptr_t RecordMessage(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)
{
    static_cast<std::vector<Sent> *>(context)->push_back({message, wparam, lparam});
    return 0;
}

class LoadImageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sent_ is a member and so outlives the window, which TearDown destroys before the members
        // go.
        window_ = pf_window_create(RecordMessage, &sent_);
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
        // null window.
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { pf_window_destroy(window_); }

    std::vector<Sent> sent_;
    pf_window *window_ = nullptr;
};

TEST_F(LoadImageFileTest, RealImageIsHandedOnWithItsLengthAndProgress)
{
    testsupport::MessageCapture boxes;
    const Bytes reference = ReadAll(kFixtures / "program.a3.ref");
    DataBuffer data;
    std::uint64_t length = 0;
    ASSERT_EQ(LoadImageFile((kFixtures / "program.a3.bin").string(), window_, data, length), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), data.get()));
    // The buffer spans kImageSize bytes whatever the length says; past the loaded data it must
    // read 0xFF.
    EXPECT_TRUE(std::all_of(data.get() + reference.size(), data.get() + kImageSize, [](auto b) { return b == 0xFF; }));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].message, WM_DOWNLOAD_PROGRESS);
    EXPECT_EQ(sent_[0].code, static_cast<std::uintptr_t>(PROGRESS_FILE_READ));
    EXPECT_EQ(sent_[0].value, 50);
    EXPECT_TRUE(boxes.boxes().empty());
}

// A null window is allowed: the image still loads and no box appears.
TEST_F(LoadImageFileTest, WithoutWindowLoadsQuietly)
{
    testsupport::MessageCapture boxes;
    DataBuffer data;
    std::uint64_t length = 0;
    EXPECT_EQ(LoadImageFile((kFixtures / "program.a2.bin").string(), nullptr, data, length), 0);
    EXPECT_NE(data, nullptr);
    EXPECT_GT(length, 0u);
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(LoadImageFileTest, FailuresShowTheFormatErrorAndHandNothingOn)
{
    TempDir dir;
    const std::vector<std::string> paths{
        (kFixtures / "program.objcopy.bin").string(),
        (kFixtures / "program.a2.srec").string(),  // text form
        dir.Write("empty.bin", {}),
        dir.Write("no-data.bin", Join({S0("x"), S9(0x100)})),
        dir.Write("outside.bin", Join({S3(0x100000, {1}), S5(1), S9(1)})),
        dir.Write("cut.bin", Truncated(Join({S1(0, {1, 2}), S5(1), S9(1)}), 2)),
        (dir.path() / "missing.bin").string(),
        dir.path().string(),
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        testsupport::MessageCapture boxes;
        // Starts with a real buffer and a length of 99, so the checks below prove that a failure
        // clears both rather than leaving them untouched.
        DataBuffer data = DataBuffer::Allocate(4);
        std::uint64_t length = 99;
        // Every cause, from an absent file to data at 0x100000 just past the image, gives the same
        // code and the same text.
        EXPECT_EQ(LoadImageFile(path, window_, data, length), -10);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].text, "Download file: File format error");
        // The mask keeps only the icon bits of the style, leaving the button choice out of the
        // comparison.
        EXPECT_EQ(boxes.boxes()[0].style & 0xF0u, PF_MB_ICONWARNING);
    }
    // Checked after the loop, so it covers all the paths at once.
    EXPECT_TRUE(sent_.empty());
}

}  // namespace
}  // namespace romfeed::image::test
