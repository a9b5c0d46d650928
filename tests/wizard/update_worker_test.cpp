// The update worker without downloads: the messages it sends, the loops that
// Num drives, and the end of the process after a failed package check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/temp_folder.h"
#include "tests/wizard/message_recorder.h"
#include "wizard/update_job.h"
#include "wizard/update_worker.h"

namespace {

using testsupport::Finished;
using testsupport::Message;
using testsupport::MessageRecorder;
using testsupport::Progress;
using testsupport::TempFolder;
using testsupport::WriteFile;

class UpdateWorkerNoDownload : public ::testing::Test {
protected:
    TempFolder folder;
    std::string program = folder / "Tidewell";
    std::string boot = folder / "boot.srec";
    std::string firmware = folder / "fw.firm";
};

TEST_F(UpdateWorkerNoDownload, NothingSelectedFinishesWithZero)
{
    MessageRecorder recorder;
    wizard::UpdateJob job;
    job.window = recorder.window();
    job.targetNum = 2;
    recorder.RunWorker(job, "Model: KX740", program);
    const std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 1), Progress(PROGRESS_FILE_KIND, 0),
                                           Finished(0)};
    EXPECT_EQ(recorder.messages(), expected);
}

TEST_F(UpdateWorkerNoDownload, EntriesBeyondNumAreNotSent)
{
    // Num 1 leaves entry 2 out of both loops, although it is selected; Num
    // above 2 and a negative Num change nothing else.
    for (std::int32_t num : {1, 0, -5}) {
        SCOPED_TRACE(num);
        MessageRecorder recorder;
        wizard::UpdateJob job;
        job.firmwareFile = firmware.c_str();  // does not exist: it would fail the check
        job.window = recorder.window();
        job.selectMask = 2;
        job.targetNum = num;
        recorder.RunWorker(job, "Model: KX740", program);
        const std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 1), Progress(PROGRESS_FILE_KIND, 0),
                                               Finished(0)};
        EXPECT_EQ(recorder.messages(), expected);
    }
}

TEST_F(UpdateWorkerNoDownload, NullWindowGetsNoMessages)
{
    wizard::UpdateJob job;
    job.targetNum = 2;
    EXPECT_EQ(wizard::RunUpdate(job, "Model: KX740", program), 0);
}

TEST_F(UpdateWorkerNoDownload, JobTakesTheSelectedFileNames)
{
    settings::Settings s;
    WriteFile(folder / "job.ini", "[CheckData]\ncheck1=1\ncheck2=0\n[FirmwareFlashWrite]\naddress=0x1000\nwritesize=010\n");
    ASSERT_EQ(s.Load(folder / "job.ini", program), settings::LoadResult::Loaded);
    const wizard::UpdateJob job = wizard::MakeUpdateJob(s, 7, nullptr);
    EXPECT_EQ(job.bootFile, s.FileName(1).c_str());
    EXPECT_EQ(job.firmwareFile, nullptr);
    EXPECT_EQ(job.connection, 7);
    EXPECT_EQ(job.selectMask, 1);
    EXPECT_EQ(job.targetNum, 2);
    EXPECT_EQ(job.flashAddress, 0x1000);
    EXPECT_EQ(job.writeSize, 8);
}

// In the child of a death test: runs the worker on this thread with a window
// of its own that writes each message to standard error.
void RunAndReport(const wizard::UpdateJob &base, const std::string &modelLine, const std::string &program)
{
    pf_window *window = pf_window_create(
        [](void *, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) -> std::intptr_t {
            std::fprintf(stderr, "message %u %d %d\n", message, static_cast<int>(wparam), static_cast<int>(lparam));
            return 1;
        },
        nullptr);
    wizard::UpdateJob job = base;
    job.window = window;
    wizard::RunUpdate(job, modelLine, program);
    std::fprintf(stderr, "worker returned\n");
    std::exit(0);
}

TEST_F(UpdateWorkerNoDownload, FailedCheckShowsTheMessageAndEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WriteFile(program + ".ini", "[Title]\nModel=KX999\n");
    WriteFile(boot, "S9030000FC\n");
    WriteFile(firmware, "not an archive");
    wizard::UpdateJob job;
    job.bootFile = boot.c_str();
    job.firmwareFile = firmware.c_str();
    job.selectMask = 3;
    job.targetNum = 2;
    // Only the file count reaches the window; then the message, and the end.
    EXPECT_EXIT(RunAndReport(job, "Model: KX740", program), ::testing::ExitedWithCode(1),
                "^message 5122 0 2\nTidewell: KX999 package file cannot be downloaded to KX740\\. "
                "Select the correct package file\\.\n$");
}

TEST_F(UpdateWorkerNoDownload, CheckOfASecondFileFailsBeforeAnyDownload)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The boot file passes through the program's ini file; the firmware file
    // is missing and the ini has no model for it under "Error".
    WriteFile(program + ".ini", "[Title]\nModel=KX740\n");
    WriteFile(boot, "S9030000FC\n");
    wizard::UpdateJob job;
    job.bootFile = boot.c_str();
    job.firmwareFile = firmware.c_str();
    job.selectMask = 3;
    job.targetNum = 2;
    EXPECT_EXIT(RunAndReport(job, "Model: KX741", program), ::testing::ExitedWithCode(1),
                "^message 5122 0 2\nTidewell: KX740 package file cannot be downloaded to KX741\\.");
    // A model that cannot be determined shows as an empty text.
    WriteFile(program + ".ini", "[Title]\nModel=Error\n");
    EXPECT_EXIT(RunAndReport(job, "Model: KX740", program), ::testing::ExitedWithCode(1),
                "^message 5122 0 2\nTidewell:  package file cannot be downloaded to KX740\\.");
    std::filesystem::remove(program + ".ini");
    EXPECT_EXIT(RunAndReport(job, "Model: KX740", program), ::testing::ExitedWithCode(1),
                "^message 5122 0 2\nTidewell:  package file cannot be downloaded to KX740\\.");
    EXPECT_EXIT(RunAndReport(job, "no model line", program), ::testing::ExitedWithCode(1),
                "^message 5122 0 2\nTidewell:  package file cannot be downloaded to \\. ");
}

}  // namespace
