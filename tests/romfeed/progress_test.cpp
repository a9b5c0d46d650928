// The progress stream with the window owned by another thread: the same
// notices, in the same order, each handled on the window's own thread while
// the export waits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// Runs the same download twice, first with a window of the calling thread and then with one of
// another thread, and takes the first stream as the expected one.
TEST(ProgressOnAnotherThread, DownloadFileStreamMatchesTheCallingThread)
{
    SimSession session;
    TempDir files;
    const auto path = files.write("fw.bin", Pattern(200000));
    ProgressRecorder here(false);
    ASSERT_EQ(downloadFile(session.id(), path.c_str(), 0xC0000, 65536, here.window()), 0);
    EXPECT_EQ(here.handled_on(), std::this_thread::get_id());

    std::vector<Notice> there;
    {
        ThreadedRecorder recorder(false);
        ASSERT_EQ(downloadFile(session.id(), path.c_str(), 0xC0000, 65536, recorder.window()), 0);
        EXPECT_EQ(recorder.handled_on(), recorder.owner());
        EXPECT_NE(recorder.owner(), std::this_thread::get_id());
        // Copied out because the recorder ends with this block.
        there = recorder.notices();
    }
    EXPECT_EQ(there, here.notices());
    // Guards against two streams that are equal but too short. The 4 is the number of pieces:
    // 200000 bytes are three times 65536 and a rest of 3392.
    EXPECT_EQ(there.size(), 2u + 4u + 1u + 1u);
}

TEST(ProgressOnAnotherThread, StorageStreamsAndRecordsMatchTheCallingThread)
{
    // The stored files serve downloadFileEx, which renames the old target and deletes backup2.bin.
    // downloadFPGAFile writes to another folder and leaves them alone for the second round.
    SimSession session({}, {{"sys/main.bin", Pattern(10)}, {"sys/backup2.bin", Pattern(10)}});
    TempDir files;
    const auto path = files.write("fw.bin", Pattern(300000));
    for (const bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "downloadFileEx" : "downloadFPGAFile");
        const auto run = [&](pf_window *window) {
            return ex ? downloadFileEx(session.id(), path.c_str(), "sys/main.bin", "bin", window)
                      : downloadFPGAFile(session.id(), path.c_str(), "f/main.bin", "bin", window);
        };
        // A fresh recorder for each export, since its stored and requested flags are not reset.
        ProgressRecorder here(true);
        ASSERT_EQ(run(here.window()), 0);
        std::vector<Notice> there;
        {
            ThreadedRecorder recorder(true);
            ASSERT_EQ(run(recorder.window()), 0);
            EXPECT_EQ(recorder.handled_on(), recorder.owner());
            there = recorder.notices();
        }
        EXPECT_EQ(there, here.notices());
        // Two records of kind 1 and one of kind 0 among them.
        std::vector<int> kinds;
        for (const Notice &notice : there) {
            if (notice.recordKind >= 0) {
                kinds.push_back(notice.recordKind);
            }
        }
        // The block has 300028 bytes with its header: two pieces of 131072 report a fraction, and
        // the last 37884 bytes end in the closing record.
        EXPECT_EQ(kinds, (std::vector<int>{1, 1, 0}));
    }
}

}  // namespace
}  // namespace romfeed_test
