// The texts and cells of an instrument whose last write calls for another
// update, from records written to and read back from a real history file:
// each comes from the record's values, and none when nothing is called for.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "history/run_reader.h"
#include "history/run_writer.h"
#include "history/time_text.h"
#include "sample_run.h"
#include "scoped_environment.h"
#include "temp_folder.h"
#include "texts/interrupted_text.h"

namespace {

constexpr std::int64_t kStarted = 1797243725000;  // 2026-12-14 10:22:05 UTC
// Two minutes after the start, at 10:24:05. The failed run's text is expected to say 10:22, so a
// text built from the end time would not match.
constexpr std::int64_t kEnded = kStarted + 120000;

// The two Cut endings never reach Finish; Failed, Done and Refused do. Refused differs from Done
// in that no checkpoint is saved before the end.
enum class Ending { CutInFile, CutAfterDownloads, Failed, Done, Refused };

class UpdateAgainTextTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The expected texts hold literal clock times, so the zone is fixed. The tzset call makes
        // the C library take up the changed variable.
        environment_.Set("TZ", "UTC");
        ::tzset();
    }
    void TearDown() override
    {
        // TearDown runs while environment_ still exists, so the C library can be told of the
        // change straight away.
        environment_.Set("TZ", std::nullopt);
        ::tzset();
    }

    // One run of KX7400112 that reached the boot file's verify at 100 % or
    // the firmware file's write at 43 %, then ended as asked.
    std::optional<history::InstrumentRecord> RecordOf(Ending ending, const history::Checkpoint &reached)
    {
        // The counter gives every call its own database (history-1.sqlite, then history-2.sqlite),
        // so runs of the same serial from earlier cases cannot mix into the record.
        const std::string path = folder_ / ("history-" + std::to_string(++runs_) + ".sqlite");
        history::RunWriter writer;
        // The history calls here return something that tests false on success, hence EXPECT_FALSE
        // around each of them.
        EXPECT_FALSE(writer.Open(path));
        history::RunStart start = testsupport::SampleRunStart("KX7400112", kStarted);
        if (ending == Ending::CutInFile || ending == Ending::CutAfterDownloads) {
            start.process.bootId = "00000000-0000-0000-0000-000000000000";  // restarted since
        }
        EXPECT_FALSE(writer.Begin(start, {}));
        if (ending != Ending::Refused) {
            EXPECT_FALSE(writer.Save(reached, history::RunState::Writing));
        }
        // The same checkpoint is saved a second time, now as Written: the downloads were over, but
        // no end was recorded.
        if (ending == Ending::CutAfterDownloads) {
            EXPECT_FALSE(writer.Save(reached, history::RunState::Written));
        }
        if (ending == Ending::Failed || ending == Ending::Done || ending == Ending::Refused) {
            history::RunEnd end;
            end.endedMs = kEnded;
            end.outcome = ending == Ending::Failed ? "download-failed" : "success";
            end.exitStatus = ending == Ending::Failed ? 3 : 0;
            EXPECT_FALSE(writer.Finish(end, reached));
        }
        // Closed before the reader opens the same path, so the record comes from the file and not
        // from the writer's memory.
        writer.Close();
        history::RunReader reader;
        std::optional<history::InstrumentRecord> record;
        EXPECT_FALSE(reader.Open(path));
        EXPECT_FALSE(reader.Instrument("KX7400112", record));
        return record;
    }

    testsupport::ScopedEnvironment environment_;
    testsupport::TempFolder folder_;
    int runs_ = 0;
};

TEST_F(UpdateAgainTextTest, SaysWhereTheLastWriteStopped)
{
    // The percentage fits the byte counts: 32768 of 76000 is 43.1 %, given as 43. The second value
    // picks the file named in the text, 2 for the firmware file and 1 for the boot file.
    const history::Checkpoint inFirmware{"write", 2, 32768, 76000, 43, 0};
    const history::Checkpoint bootVerified{"verify", 1, 4096, 4096, 100, 0};
    struct Case {
        const char *name;
        Ending ending;
        history::Checkpoint reached;
        std::string text;
        std::string cell;
    };
    const Case cases[] = {
        {"cut off in a file", Ending::CutInFile, inFirmware,
         "the last update of KX7400112 was interrupted during the firmware file at 43 % on {cut}; "
         "update it again",
         "interrupted: firmware file 43 %"},
        {"cut off after the downloads", Ending::CutAfterDownloads, bootVerified,
         "the last update of KX7400112 was interrupted on {cut} and did not write every file (it got as "
         "far as the boot file, stage verify, 100 %); update it again",
         "interrupted: boot file 100 %"},
        {"ended short", Ending::Failed, inFirmware,
         "the last update of KX7400112 on 2026-12-14 10:22 did not write every file (it got as far as the firmware "
         "file, stage write, 43 %); update it again",
         "download-failed: firmware file 43 %"},
        {"done", Ending::Done, inFirmware, "", ""},
        {"wrote nothing", Ending::Refused, inFirmware, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = RecordOf(c.ending, c.reached);
        // An assertion rather than an expectation, because the record is dereferenced below.
        ASSERT_TRUE(record);
        // Cut off: when its last checkpoint was saved.
        std::string text = c.text;
        // The placeholder "{cut}" is five characters long, hence the 5 in replace. lastWrite is
        // dereferenced only for texts that contain it, so the cases with an empty text never touch
        // it.
        if (const auto at = text.find("{cut}"); at != std::string::npos) {
            text.replace(at, 5, history::MinuteText(record->lastWrite->checkpoint.atMs));
        }
        EXPECT_EQ(texts::UpdateAgainText(*record), text);
        EXPECT_EQ(texts::UpdateAgainCell(*record), c.cell);
    }
}

}  // namespace
