// The update history as tidewell-cli and the wizard's flow write it, against
// simulated instruments: many writers at once, a program killed while it
// writes an instrument, bad history files, and the reading commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "damaged_packages.h"
#include "database_lock.h"
#include "flow/observer_pair.h"
#include "flow/updater.h"
#include "history/file_digest.h"
#include "history/history_file.h"
#include "history/run_reader.h"
#include "history_integrity.h"
#include "json_lines.h"
#include "logind_mock.h"
#include "record/history_recorder.h"
#include "scoped_environment.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "terminal_program.h"
#include "tests/romfeed/image/record_builder.h"
#include "tests/support/sample_bytes.h"
#include "texts/history_problem_text.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOutcome;
using testsupport::ChildProgram;
using testsupport::RunChild;
using testsupport::SimInstrument;
using testsupport::TempFolder;

// Must equal address= in the settings file that SetUp() writes. The in-process plan takes its
// address from here, and FirmwareBytesIn() looks for the firmware at this offset in the flash.
constexpr std::uint32_t kFirmwareAddress = 0xC0000;
// The same block size as writesize= in the settings, so that the command line and the in-process
// flow cut the firmware alike. KillWhileWriting() has its block count worked out from it.
constexpr std::int32_t kWriteSize = 16384;

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". part must not be empty, since an empty string matches at every
// position.
std::size_t Occurrences(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Every line of out as JSON; a line that is not fails the test.
std::vector<nlohmann::json> JsonLines(const std::string &out)
{
    // Failure is reported with EXPECT, so the caller carries on with an empty vector. Callers that
    // index the result therefore assert its size first.
    auto lines = testsupport::ParseJsonLines(out);
    EXPECT_TRUE(lines) << out;
    return lines ? *lines : std::vector<nlohmann::json>{};
}

// Puts the program's path in front, so the result is a complete argument vector that RunChild(),
// ChildProgram and RunOnTerminal() can take as it is.
std::vector<std::string> Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), TIDEWELL_CLI_PATH);
    return args;
}

// Gives each test its own folder, history, firmware and settings, and environment variables that
// point at them. Child programs inherit that environment, so most tests pass no history path, and
// Runs() reads the same file that the children wrote. The same update can be started in two ways:
// UpdateArgs() for tidewell-cli and Plan() for a flow::Updater inside the test.
class HistoryCliTest : public testing::Test {
protected:
    void SetUp() override
    {
        simDir_ = folder_.path() / "sim";
        std::filesystem::create_directories(simDir_);
        // The environment has to be set before an instrument is plugged or a child started, since
        // a child gets a copy of it at its start.
        environment_.Set("METERIO_SIM_DIR", simDir_.string());
        environment_.Set("METERIO_TRANSPORTS", "sim");
        environment_.Set("TIDEWELL_HISTORY", history_);
        // 200000 bytes are not a multiple of the block size: 12 blocks of 16384 make 196608, and a
        // last short block of 3392 bytes remains. Tests that need whole blocks set other firmware.
        SetFirmware(testsupport::SampleText(200000, 1));
        // The program path of the wizard's flow: its ini names the model.
        testsupport::WriteFile(program_ + ".ini", "[Title]\nModel=KX740\n");
        // Plan() repeats these values as numbers. Whoever changes the address, the block size or
        // the choice of files here has to change them there as well, or the two ways of updating
        // no longer do the same.
        testsupport::WriteFile(settings_, "[Title]\nModel=KX740\n[TargetNum]\nNum=2\n[mode]\nType=0\n"
                                          "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                                          "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=16384\n"
                                          "[SourceName]\nFileName1=boot.bin\nFileName2=kx740.firm\n"
                                          "[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=0\ncheck2=1\n");
    }

    // Replaces the file and the copy in memory together. Tests compare recorded sizes and flash
    // contents with firmware_, so writing firmwarePath_ alone would make them compare with the
    // wrong bytes.
    void SetFirmware(std::string bytes)
    {
        firmware_ = std::move(bytes);
        testsupport::WriteFile(firmwarePath_, firmware_);
    }

    // The returned reference stays good while more instruments are plugged, because the vector
    // holds pointers and only those move when it grows. It ends with the entry, as when a test
    // calls pop_back().
    SimInstrument &Plug(const std::string &serial, std::vector<std::string> extra = {})
    {
        sims_.push_back(std::make_unique<SimInstrument>(std::move(extra), serial, simDir_));
        return *sims_.back();
    }

    // Each serial gets a --serial option of its own, so one call can update several instruments.
    // extra comes last, after all serials.
    std::vector<std::string> UpdateArgs(const std::vector<std::string> &serials, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"update", "--settings", settings_, "--firm", firmwarePath_, "--yes"};
        for (const auto &serial : serials) {
            args.insert(args.end(), {"--serial", serial});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    }

    flow::UpdatePlan Plan() const
    {
        flow::UpdatePlan plan;
        plan.firmwareFile = firmwarePath_;
        // One bit for each file: 2 (binary 10) selects the firmware alone, and 3 (binary 11) adds
        // the boot file, which also needs plan.bootFile.
        plan.selectMask = 2;
        plan.targetNum = 2;
        plan.flashAddress = static_cast<std::int32_t>(kFirmwareAddress);
        plan.writeSize = kWriteSize;
        plan.programPath = program_;
        return plan;
    }

    // Opens the history anew on each call, so it shows what is in the file at that moment. Rows
    // come newest first, which is why tests take runs[0] or a limit of 1 for the latest run. The
    // reader's calls return a problem or nothing, hence EXPECT_FALSE; a failed read marks the test
    // but still returns, so callers assert the size.
    std::vector<history::RunRow> Runs(const history::RunFilter &filter = {}) const
    {
        history::RunReader reader;
        std::vector<history::RunRow> runs;
        EXPECT_FALSE(reader.Open(history_));
        EXPECT_FALSE(reader.Runs(filter, runs));
        return runs;
    }

    // Updates serial with a 512 KiB firmware file and kills tidewell-cli
    // once at least killAt % of it is written. The instrument stops answering
    // a few blocks past that point, so however late the kill comes on a
    // loaded machine, it comes while writing. The instrument is unplugged
    // afterwards; its flash is left in flashFile.
    void KillWhileWriting(const std::string &serial, int killAt, const std::string &flashFile)
    {
        // Holds only if the caller has set firmware of exactly 512 KiB: 524288 / 16384 = 32. With
        // another size the stuck block below would be in the wrong place.
        constexpr int kBlocks = 32;  // 512 KiB in blocks of 16 KiB
        // Status queries: two before the first block, then one after each
        // block's offset and one after its data.
        const int stuckBlock = std::min(kBlocks - 1, ((killAt + 5) * kBlocks + 69) / 70);
        // Blocks fill the first 70 % of the job, so the block number is (killAt + 5) % of the job
        // in blocks, rounded up. For killAt 30 that is 35 * 32 / 70 = 16. After 16 blocks 2 + 2 *
        // 16 = 34 queries have gone out, so query 36 is the one after the data of the next block.
        // Progress has reached 35 % by then, enough for the wait below to end. The cap of 31 takes
        // effect from killAt 63 on.
        const std::string stuckQuery = "stat:err?@" + std::to_string(4 + 2 * stuckBlock);
        SimInstrument &sim = Plug(serial, {"--flash-file", flashFile, "--rate", "256K", "--refuse", stuckQuery});

        ChildProgram cli(UpdateArgs({serial}, {"--json"}));
        // The condition looks through the whole output so far, so progress lines that arrive in
        // one piece are not missed. It asks for at least killAt, because progress moves in steps
        // and may jump over the exact number.
        const bool reached = cli.WaitForOutput(
            [&](const std::string &out) {
                for (std::size_t at = out.find("\"percent\":"); at != std::string::npos;
                     at = out.find("\"percent\":", at + 1)) {
                    // 10 is the length of "percent": with its quotes and colon. If the output ends
                    // in the middle of a number, atoi reads a smaller one (1 for 12), so a
                    // half-received line cannot trigger the kill too early.
                    if (std::atoi(out.c_str() + at + 10) >= killAt) {
                        return true;
                    }
                }
                return false;
            },
            60s);
        // A failed ASSERT leaves only this helper, not the test. Callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE so that they stop too.
        ASSERT_TRUE(reached) << cli.err();
        // SIGKILL cannot be caught, so the program gets no chance to record an end. Checking the
        // signal afterwards proves that the kill ended it and that it had not already exited by
        // itself.
        cli.Signal(SIGKILL);
        EXPECT_EQ(cli.Finish(30s).signal, SIGKILL);
        // The program is gone before the instrument is stopped, so it cannot see the instrument
        // vanish and record a failure. The flash file is read only after this stop.
        sim.stop();
        // Removes the instrument plugged above, which is still the last entry; sim must not be
        // used after this. The serial is then free to be plugged again.
        sims_.pop_back();
    }

    // How many leading bytes of the firmware the flash holds at its address.
    static std::size_t FirmwareBytesIn(const std::vector<std::uint8_t> &flash, const std::string &firmware)
    {
        std::size_t same = 0;
        // Both bounds are checked before the flash is indexed, so a flash shorter than the address
        // gives 0. The cast matters where char is signed: a byte 0x80 would otherwise compare as
        // -128 with 128 and end the count.
        while (same < firmware.size() && kFirmwareAddress + same < flash.size() &&
               flash[kFirmwareAddress + same] == static_cast<std::uint8_t>(firmware[same])) {
            ++same;
        }
        return same;
    }

    // Must stay the first member: the paths below are built from it in their initializers. Members
    // are destroyed in reverse order, so the folder also goes last.
    TempFolder folder_;
    testsupport::ScopedEnvironment environment_;
    std::filesystem::path simDir_;
    std::string history_ = folder_ / "history.sqlite";
    std::string program_ = folder_ / "Tidewell";
    std::string settings_ = folder_ / "line.ini";
    std::string firmwarePath_ = folder_ / "kx740.firm";
    std::string firmware_;
    // Being last, it is destroyed first: the instruments end while their folder and the
    // environment are still there.
    std::vector<std::unique_ptr<SimInstrument>> sims_;
};

// Eight workers of tidewell-cli and the wizard's flow in this process write
// the one history at the same time: every run is recorded whole.
TEST_F(HistoryCliTest, EightWorkersAndTheWizardFlowRecordAtOnce)
{
    std::vector<std::string> serials;
    for (int i = 1; i <= 8; ++i) {
        // Gives KX7400011 to KX7400018. The wizard's flow gets KX7400099, so the two writers share
        // only the history and do not compete for an instrument.
        serials.push_back("KX74000" + std::to_string(10 + i));
        Plug(serials.back(), {"--rate", "4M"});
    }
    Plug("KX7400099", {"--rate", "4M"});

    // Started before the thread and waited for only after the thread has begun, so that the two
    // update at the same time.
    ChildProgram cli(UpdateArgs(serials));
    // Written by the thread and read only after join(), so it needs no lock.
    flow::UpdateResult wizardResult;
    std::thread wizardFlow([&] {
        record::RecorderSetup setup;
        setup.historyPath = history_;
        setup.frontEnd = record::kFrontEndWizard;
        setup.programVersion = "test";
        record::HistoryRecorder recorder(std::move(setup));
        struct Silent : flow::UpdateObserver {
        } view;
        // The updater takes its observers when it is built, while the recorder needs the updater;
        // Attach() closes that circle afterwards. The plan is given to the recorder before Run(),
        // and the recorder is declared before whatever refers to it, so it outlives the pair and
        // the updater.
        flow::ObserverPair observers(recorder, view);
        flow::Updater updater("KX7400099", observers);
        recorder.Attach(&updater);
        std::stop_source stop;
        recorder.SetPlan(Plan());
        wizardResult = updater.Run(Plan(), stop.get_token());
        EXPECT_FALSE(recorder.Failed());
    });
    const ChildOutcome outcome = cli.Finish(120s);
    // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the whole test program.
    wizardFlow.join();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(wizardResult.outcome, flow::UpdateOutcome::Success);

    const auto digest = history::DigestOfFile(firmwarePath_);
    ASSERT_TRUE(digest);
    const auto runs = Runs();
    // Eight runs from tidewell-cli and one from the thread. A lost record shows here, a mixed-up
    // one in the checks of each run.
    ASSERT_EQ(runs.size(), 9u);
    int wizardRuns = 0;
    for (const auto &run : runs) {
        SCOPED_TRACE(run.start.serial);
        wizardRuns += run.start.frontEnd == record::kFrontEndWizard ? 1 : 0;
        EXPECT_EQ(run.state, history::RunState::Ended);
        ASSERT_TRUE(run.end);
        EXPECT_EQ(run.end->outcome, "success");
        EXPECT_EQ(run.end->codeName, "ROMFEED_OK");
        EXPECT_EQ(run.start.model, "KX740");
        EXPECT_FALSE(run.start.host.empty());
        EXPECT_FALSE(run.start.user.empty());
        EXPECT_EQ(run.checkpoint.written, firmware_.size());
        EXPECT_EQ(run.checkpoint.percent, 100);
        ASSERT_EQ(run.files.size(), 1u);
        EXPECT_EQ(run.files[0].size, firmware_.size());
        // The record holds the digest as raw bytes, not as hex text, so the digest's bytes are
        // copied into a string for the comparison. The JSON output is where it appears as hex.
        EXPECT_EQ(run.files[0].sha256, std::string(digest->sha256.begin(), digest->sha256.end()));
        EXPECT_EQ(run.files[0].address, kFirmwareAddress);
    }
    EXPECT_EQ(wizardRuns, 1);
    // Sound rows alone do not show a sound database, so the file itself is checked as well, once
    // both writers have finished.
    EXPECT_EQ(testsupport::HistoryIntegrity(history_), "ok");
}

// A required history is asked before each file is begun. One that cannot
// record at all keeps everything from being written (status 2). One that
// fails while the boot file is written lets that file run to its end and
// begins nothing further; the end is recorded once the history can be
// written again, and says what the instrument got.
TEST_F(HistoryCliTest, ARequiredHistoryIsAskedBeforeEachFile)
{
    namespace srec = romfeed::image::test;
    std::string bootData;
    // image is the S-record file that the flow reads; bootData collects the bare data, which is
    // what the flash should hold afterwards.
    srec::Bytes image;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::string part = testsupport::SampleText(200, 3 + i);
        bootData += part;
        // Three records of 200 bytes follow each other without a gap, at 0x1000, 0x10C8 and
        // 0x1190. The 600 bytes can therefore be compared in the flash as one piece.
        srec::Append(image, srec::S2(0x1000 + i * 200, srec::Bytes(part.begin(), part.end())));
    }
    // An S5 record carries the number of data records before it, so it has to change together with
    // the loop above.
    srec::Append(image, srec::S5(3));
    srec::Append(image, srec::S9(0x100));
    const std::string bootPath = folder_ / "boot.srec";
    testsupport::WriteFile(bootPath, std::string(image.begin(), image.end()));
    flow::UpdatePlan plan = Plan();
    plan.bootFile = bootPath;
    plan.selectMask = 3;
    // The history exists and is usable before either case, so the refusal in the first one comes
    // from the lock and not from a missing file.
    ASSERT_TRUE(history::PrepareHistory(history_).Usable());

    // Takes the history's lock from another thread when the boot file is
    // about to begin (its record is on the disk by then), and gives it back
    // once the recorder has said that it cannot write.
    struct LockWhileBootIsWritten : flow::UpdateObserver {
        std::string path;
        std::optional<std::thread> holder;
        // Fulfilled by the warn callback below. A promise can be set only once, so this also
        // relies on the recorder warning once in a run. Without a warning the holder would keep
        // the lock and the join below would not return.
        std::promise<void> failed;
        bool MayBeginFile(flow::FileKind kind) override
        {
            if (kind == flow::FileKind::Boot) {
                std::promise<void> locked;
                auto ready = locked.get_future();
                // The lock lives as long as this thread's function: it is taken, announced through
                // locked, and dropped when release becomes ready.
                holder.emplace([this, &locked, release = failed.get_future()]() mutable {
                    testsupport::DatabaseLock lock(path);
                    locked.set_value();
                    release.wait();
                });
                // Returning before the lock is held would let the boot file begin with a history
                // that can still be written, and the case would test nothing.
                ready.wait();
            }
            return true;
        }
    };

    // bootWritten is the expected state of the flash. Nothing written counts as a usage error,
    // while a boot file without its firmware is a failed update.
    struct Case {
        const char *name;
        bool lockBefore;  // else while the boot file is written
        flow::UpdateOutcome outcome;
        flow::ExitStatus status;
        bool bootWritten;
        const char *warned;
    } const cases[] = {
        {"locked before the run", true, flow::UpdateOutcome::HistoryRefused, flow::ExitStatus::Usage, false,
         "cannot be written, so nothing is written"},
        {"locked while the boot file is written", false, flow::UpdateOutcome::PartlyWritten,
         flow::ExitStatus::UpdateFailed, true, "the boot file runs to its end and nothing further is written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flashFile = folder_ / (std::string("flash-") + (c.lockBefore ? "1" : "2"));
        SimInstrument &sim = Plug("KX7400112", {"--flash-file", flashFile});
        std::string warning;
        // Declared outside the recorder's scope, like warning, because the warn callback refers to
        // both and must find them for as long as the recorder lives.
        LockWhileBootIsWritten view;
        view.path = history_;
        record::RecorderSetup setup;
        setup.historyPath = history_;
        setup.frontEnd = record::kFrontEndWizard;
        setup.programVersion = "test";
        setup.required = true;
        setup.warn = [&](const flow::HistoryProblem &problem) {
            warning = texts::HistoryProblemText(problem);
            if (!c.lockBefore) {
                // Lets the holder thread give up the lock, so that the recorder can write again
                // and record the end of this run. In the first case no thread is waiting for it.
                view.failed.set_value();
            }
        };
        // Optional so that only the first case takes the lock here. It is then held over the
        // recorder's whole life, so that run finds no moment at which it could record.
        std::optional<testsupport::DatabaseLock> before;
        if (c.lockBefore) {
            before.emplace(history_);
        }
        flow::UpdateResult result;
        {
            record::HistoryRecorder recorder(std::move(setup));
            struct Plain : flow::UpdateObserver {
            } none;
            // The cast gives both branches one type. Plain and LockWhileBootIsWritten are
            // unrelated to each other, and the conditional operator would not look for their
            // common base by itself.
            flow::ObserverPair observers(recorder, c.lockBefore ? static_cast<flow::UpdateObserver &>(none) : view);
            flow::Updater updater("KX7400112", observers);
            recorder.Attach(&updater);
            recorder.SetPlan(plan);
            result = updater.Run(plan);
        }
        // Empty in the first case. Otherwise the thread has to be joined before view is destroyed
        // at the end of this round, or the program would terminate.
        if (view.holder) {
            view.holder->join();
        }
        before.reset();
        EXPECT_EQ(result.outcome, c.outcome) << result.downloadResult;
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_NE(warning.find(c.warned), std::string::npos) << warning;
        sim.stop();
        const std::string flash = testsupport::ReadFile(flashFile);
        // One comparison serves both cases: the 600 bytes at 0x1000 must equal the boot data
        // exactly when bootWritten says so. substr() throws if the flash file is shorter than
        // 0x1000 bytes, so the simulator has to write a full image even when nothing was
        // downloaded.
        EXPECT_EQ(flash.substr(0x1000, bootData.size()) == bootData, c.bootWritten);
        // Expected in both cases: the firmware comes after the boot file, and the history was
        // refused before it could begin.
        EXPECT_EQ(FirmwareBytesIn(std::vector<std::uint8_t>(flash.begin(), flash.end()), firmware_), 0u);
        sims_.pop_back();
    }
    // The second run's end was recorded after all: what the instrument got.
    history::RunFilter last;
    last.limit = 1;
    const auto runs = Runs(last);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0].end);
    EXPECT_EQ(runs[0].end->outcome, "partly-written");
    EXPECT_TRUE(history::NeedsUpdateAgain(runs[0]));
}

// tidewell-cli killed at random moments while it writes: the history stays
// whole, the run reads as interrupted, and its checkpoint never claims more
// than the instrument's flash holds.
TEST_F(HistoryCliTest, KilledWhileWritingLeavesAnHonestRecord)
{
    // The seed is put into the trace, so that a failure can be repeated by using the reported
    // number here.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // While the blocks go out (up to 70 % of the job): the file's one
    // read-back chunk and the comparison end the job in one step after it.
    std::uniform_int_distribution<int> percentOf(2, 60);

    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const int killAt = percentOf(random);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + std::to_string(killAt) + " %");
        // New contents and a new flash file in each round, so bytes written by an earlier round
        // cannot be counted as this round's.
        SetFirmware(testsupport::SampleText(512 * 1024, static_cast<std::uint32_t>(round + 10)));
        const std::string flashFile = folder_ / ("flash-" + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(KillWhileWriting("KX7400112", killAt, flashFile));
        const std::string flash = testsupport::ReadFile(flashFile);
        const std::size_t inFlash = FirmwareBytesIn(std::vector<std::uint8_t>(flash.begin(), flash.end()), firmware_);

        EXPECT_EQ(testsupport::HistoryIntegrity(history_), "ok");
        history::RunFilter last;
        last.limit = 1;
        const auto runs = Runs(last);
        ASSERT_EQ(runs.size(), 1u);
        const history::RunRow &run = runs[0];
        EXPECT_TRUE(run.interrupted);
        ASSERT_FALSE(run.end) << "the kill came after the end: " << run.end->outcome;
        // The checkpoint may lag behind the flash but not lead it. With 16 blocks (262144 bytes)
        // in the flash, a checkpoint of 245760 passes and one of 278528 fails: it would claim a
        // block that the instrument does not hold.
        EXPECT_LE(run.checkpoint.written, inFlash) << "stage " << run.checkpoint.stage;
        // The kill may also find the run in another state, so the details of writing are checked
        // only when the record says that it was writing. Kind 2 is the firmware file.
        if (run.state == history::RunState::Writing) {
            EXPECT_TRUE(run.InterruptedWhileWriting());
            EXPECT_EQ(run.checkpoint.fileKind, 2);
        }
    }

    // The cut-off update shows in list and status and is told before the next.
    const auto runs = Runs();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRounds));
    // runs[0] is the last round. Everything below expects a run cut off while writing, so without
    // one there is nothing left to check.
    if (!runs[0].InterruptedWhileWriting()) {
        GTEST_SKIP() << "the last round ended after the downloads";
    }
    // The same serial, now without the option that makes it stop answering, so the update below
    // can succeed. list and status are asked first, because that update clears what they should
    // report.
    SimInstrument &sim = Plug("KX7400112");
    const ChildOutcome list = RunChild(Cli({"list", "--json"}));
    EXPECT_NE(list.out.find("\"interrupted\":true"), std::string::npos) << list.out;
    const ChildOutcome status = RunChild(Cli({"status", "--json"}));
    EXPECT_NE(status.out.find("\"update_again\":true"), std::string::npos) << status.out;
    const ChildOutcome update = RunChild(UpdateArgs({"KX7400112"}));
    EXPECT_EQ(update.status, 0) << update.err;
    // The percentage comes from the record and not from killAt: the program may have got further
    // before the kill took effect.
    const std::string note = "Note: the last update of KX7400112 was interrupted during the firmware file at " +
                             std::to_string(runs[0].checkpoint.percent) + " % on ";
    EXPECT_NE(update.err.find(note), std::string::npos) << update.err;
    EXPECT_NE(update.err.find("; update it again."), std::string::npos) << update.err;
    const ChildOutcome after = RunChild(Cli({"status", "--json"}));
    EXPECT_NE(after.out.find("\"update_again\":false"), std::string::npos) << after.out;
    sim.stop();
}

// A run that writes nothing (here a damaged package, refused before the
// first write) never hides that the write before it was cut off: list,
// status and update still call for another update, until one writes and
// verifies every file.
TEST_F(HistoryCliTest, RefusedRunAfterAKilledOneStillCallsForAnUpdate)
{
    SetFirmware(testsupport::SampleText(512 * 1024, 7));
    // The firmware set above has the 512 KiB that this helper counts on.
    ASSERT_NO_FATAL_FAILURE(KillWhileWriting("KX7400112", 30, folder_ / "flash"));
    const auto killed = Runs();
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_TRUE(killed[0].InterruptedWhileWriting()) << killed[0].checkpoint.stage;
    const std::string percent = std::to_string(killed[0].checkpoint.percent) + " %";

    SimInstrument &sim = Plug("KX7400112");
    TempFolder damagedFolder;
    const auto damaged = testsupport::MakeDamagedPackages(damagedFolder.path());
    ASSERT_FALSE(damaged.empty());
    const ChildOutcome refused = RunChild(
        Cli({"update", "--settings", settings_, "--firm", damaged.front().path, "--yes", "--serial", "KX7400112"}));
    ASSERT_EQ(refused.status, 1) << refused.err;
    // The refused run is recorded as well. It is now the latest one, which is what could hide the
    // interrupted run behind it.
    ASSERT_EQ(Runs().size(), 2u);

    // Runs the command anew on each call, so it can be used before and after the update. With one
    // instrument there should be one line; any other number gives null, which callers check first
    // because at() throws on it.
    const auto statusOf = [&] {
        const auto lines = JsonLines(RunChild(Cli({"status", "--json"})).out);
        return lines.size() == 1 ? lines[0] : nlohmann::json();
    };
    const nlohmann::json status = statusOf();
    ASSERT_FALSE(status.is_null());
    // status combines two runs: result is that of the latest one, while update_again and
    // interrupted still speak of the killed one before it.
    EXPECT_EQ(status.at("result").get<std::string>(), "package-mismatch");  // the last run
    EXPECT_TRUE(status.at("update_again").get<bool>());
    EXPECT_TRUE(status.at("interrupted").get<bool>());
    const auto listed = JsonLines(RunChild(Cli({"list", "--json"})).out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("last_update").get<std::string>(), "interrupted: firmware file " + percent);
    EXPECT_TRUE(listed[0].at("interrupted").get<bool>());
    EXPECT_TRUE(listed[0].at("update_again").get<bool>());
    // Each run's own verdict: the refused one did not call for anything.
    const auto runs = JsonLines(RunChild(Cli({"history", "--json"})).out);
    ASSERT_EQ(runs.size(), 2u);
    // Newest first: runs[0] is the refusal and runs[1] the killed run.
    EXPECT_FALSE(runs[0].at("update_again").get<bool>());
    EXPECT_TRUE(runs[1].at("update_again").get<bool>());

    // Goes through the good firmware and writes all of it. Only this makes both flags false again;
    // the refusal did not.
    const ChildOutcome update = RunChild(UpdateArgs({"KX7400112"}));
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.err.find("Note: the last update of KX7400112 was interrupted during the firmware file at " +
                              percent + " on "),
              std::string::npos)
        << update.err;
    const nlohmann::json after = statusOf();
    ASSERT_FALSE(after.is_null());
    EXPECT_FALSE(after.at("update_again").get<bool>());
    EXPECT_FALSE(after.at("interrupted").get<bool>());
    sim.stop();
}

// Each kind of bad history file: said once, kept beside, and the update goes
// on; what is no file at all is left where it is, by the update and by the
// reading commands; --require-history stops before anything is written.
TEST_F(HistoryCliTest, BadHistoryFilesNeverStopAnUpdate)
{
    // What should become of the bad file: Beside, moved away under a name with .damaged- in it and
    // replaced by a new history; InPlace, left as it was; Nothing, no such file could exist at the
    // path, so there is nothing to keep.
    enum class Kept { Beside, InPlace, Nothing };
    // make gets the history path and a second folder outside the history's own, which the link
    // case points to.
    struct Case {
        const char *name;
        std::function<void(const std::string &, const std::filesystem::path &)> make;
        Kept kept;
        const char *said;
    };
    const std::vector<Case> cases{
        {"not a database",
         [](const std::string &path, const std::filesystem::path &) { testsupport::WriteFile(path, "lab notes\n"); },
         Kept::Beside, "kept as"},
        {"cut short",
         [](const std::string &path, const std::filesystem::path &) {
             // The length 16 is given because the literal ends in a NUL that belongs to the
             // signature; without it the string would stop before that byte. With 84 zero bytes
             // the file has 100, the size of an SQLite header, and no page after it.
             testsupport::WriteFile(path, std::string("SQLite format 3\0", 16) + std::string(84, '\0'));
         },
         Kept::Beside, "kept as"},
        {"text beyond a real header",
         [](const std::string &path, const std::filesystem::path &) {
             // The signature is right, but what follows is text, so looking at the first 16 bytes
             // alone would take this for a database.
             testsupport::WriteFile(path, std::string("SQLite format 3\0", 16) + std::string(4096, 'x'));
         },
         Kept::Beside, "kept as"},
        {"FIFO",
         [](const std::string &path, const std::filesystem::path &) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         Kept::InPlace, "is a FIFO, not a history file; it is left as it is"},
        {"folder",
         [](const std::string &path, const std::filesystem::path &) {
             // Writing a file below path creates the missing folder, and so path itself becomes a
             // folder with something in it that must survive.
             testsupport::WriteFile(path + "/runs-2025.sqlite", "kept by hand");
         },
         Kept::InPlace, "is a folder, not a history file; it is left as it is"},
        {"link to a folder",
         [](const std::string &path, const std::filesystem::path &elsewhere) {
             testsupport::WriteFile((elsewhere / "runs-2025.sqlite").string(), "kept by hand");
             std::filesystem::create_symlink(elsewhere, path);
         },
         Kept::InPlace, "is a folder, not a history file; it is left as it is"},
        {"folder that is a file", [](const std::string &, const std::filesystem::path &) {}, Kept::Nothing,
         "cannot be written"},
    };
    // Every entry under the folders with what each file holds and its type.
    const auto contents = [](std::initializer_list<const TempFolder *> folders) {
        std::map<std::string, std::string> found;
        for (const TempFolder *folder : folders) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(folder->path())) {
                // symlink_status() does not follow links, so a link counts as a link and not as
                // its target. A FIFO is noted by type only, since opening one for reading would
                // wait for a writer. The iterator does not enter linked folders either, which is
                // why elsewhere is passed as a folder of its own.
                const auto type = entry.symlink_status().type();
                found[entry.path().string()] = type == std::filesystem::file_type::regular
                                                   ? testsupport::ReadFile(entry.path().string())
                                                   : std::to_string(static_cast<int>(type));
            }
        }
        return found;
    };
    SimInstrument &sim = Plug("KX7400112");
    // logind there: the only warning is the history's.
    const testsupport::PrivateSystemBus bus;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder own;
        TempFolder elsewhere;
        std::string path = own / "history.sqlite";
        // Here the parent of the history path is a regular file, so no history can be created
        // below it. make has nothing to do in this case.
        if (std::string(c.name) == "folder that is a file") {
            testsupport::WriteFile(own / "file", "x");
            path = own / "file/history.sqlite";
        }
        c.make(path, elsewhere.path());
        // Taken after make and before the update, so a later difference can only come from the
        // program.
        const auto before = contents({&own, &elsewhere});
        const ChildOutcome outcome = RunChild(UpdateArgs({"KX7400112"}, {"--history", path}));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(Occurrences(outcome.err, "warning"), 1u) << outcome.err;  // said once
        std::size_t kept = 0;
        for (const auto &entry : std::filesystem::directory_iterator(own.path())) {
            // The name after the prefix is left open, so the test does not depend on how the kept
            // file is numbered or dated.
            kept += entry.path().filename().string().starts_with("history.sqlite.damaged-") ? 1 : 0;
        }
        EXPECT_EQ(kept, c.kept == Kept::Beside ? 1u : 0u);
        // Moving the bad file aside is not enough: a new history must stand at the old path and
        // hold this very update, hence exactly one run.
        if (c.kept == Kept::Beside) {
            history::RunReader reader;
            std::vector<history::RunRow> runs;
            ASSERT_FALSE(reader.Open(path));
            ASSERT_FALSE(reader.Runs({}, runs));
            EXPECT_EQ(runs.size(), 1u);
        }
        // Compared once after the update and once more after the reading commands, since either
        // could have moved or replaced the entry. The update succeeds without a history, but a
        // command that has nothing to read ends with status 3.
        if (c.kept == Kept::InPlace) {
            EXPECT_EQ(contents({&own, &elsewhere}), before);
            for (const char *command : {"history", "status"}) {
                const ChildOutcome read = RunChild(Cli({command, "--history", path}));
                EXPECT_EQ(read.status, 3) << command;
                EXPECT_NE(read.err.find(c.said), std::string::npos) << read.err;
            }
            EXPECT_EQ(contents({&own, &elsewhere}), before);
        }
    }

    // Required: refused before any instrument is touched.
    const std::string trace = sim.trace();
    // With folder false, own/file is a regular file and the history path lies below it; with
    // folder true, the path itself is a folder because notes is written into it. In both, the file
    // written here must still hold "x" afterwards.
    for (const bool folder : {false, true}) {
        TempFolder own;
        const std::string path = folder ? own / "history.sqlite" : own / "file/history.sqlite";
        testsupport::WriteFile(folder ? path + "/notes" : own / "file", "x");
        const ChildOutcome required = RunChild(UpdateArgs({"KX7400112"}, {"--history", path, "--require-history"}));
        EXPECT_EQ(required.status, 2) << required.err;
        EXPECT_NE(required.err.find("nothing was written"), std::string::npos) << required.err;
        // The trace was taken before this loop, so an equal one shows that the simulated
        // instrument got nothing new from the refused update.
        EXPECT_EQ(sim.trace(), trace);
        EXPECT_EQ(testsupport::ReadFile(folder ? path + "/notes" : own / "file"), "x");
    }
}

// A refused package is kept under the name the command line reported for it,
// never under the library's ROMFEED_OK.
TEST_F(HistoryCliTest, RefusalsAreRecordedUnderTheirOwnName)
{
    Plug("KX7400112");
    TempFolder packages;
    // The settings name KX740, so only the model is wrong: the package itself is well formed and
    // carries the ordinary firmware.
    testsupport::WriteFile(packages / "src/ModelInfo.txt", "KX990\n");
    testsupport::WriteFile(packages / "src/fw.bin", firmware_);
    const std::string otherModel = packages / "kx990.tar";
    // -C makes tar store the bare names, without the src folder in front.
    ASSERT_EQ(testsupport::RunProgram({"tar", "-cf", otherModel, "-C", packages / "src", "ModelInfo.txt", "fw.bin"}),
              0);
    TempFolder damagedFolder;
    const auto damaged = testsupport::MakeDamagedPackages(damagedFolder.path());
    ASSERT_FALSE(damaged.empty());

    struct Case {
        std::string package;
        std::string name;
    };
    // Both end with the outcome "package-mismatch", so the outcome alone cannot tell them apart;
    // the name has to.
    const std::vector<Case> cases{{otherModel, "PACKAGE_MISMATCH"}, {damaged.front().path, "PACKAGE_DAMAGED"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = RunChild(
            Cli({"update", "--settings", settings_, "--firm", c.package, "--yes", "--serial", "KX7400112", "--json"}));
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        std::string reported;
        for (const auto &line : JsonLines(outcome.out)) {
            // Other events come in the same output, so only the result line is used. Without one,
            // reported stays empty and the comparison below fails.
            if (line.at("event").get<std::string>() == "result") {
                reported = line.at("name").get<std::string>();
            }
        }
        EXPECT_EQ(reported, c.name) << outcome.out;
        const auto runs = Runs();
        ASSERT_FALSE(runs.empty());
        ASSERT_TRUE(runs.front().end);
        EXPECT_EQ(runs.front().end->codeName, c.name);
        EXPECT_EQ(runs.front().end->outcome, "package-mismatch");
    }
}

// The expectations rest on three updates in this order: a success on KX7400112, a failed check on
// KX7400113, and another success on KX7400112. Newest first, lines[1] is therefore the failed one.
TEST_F(HistoryCliTest, HistoryAndStatusCommands)
{
    Plug("KX7400112");
    // Returns wrong data when the firmware is read back, so each update of this instrument ends in
    // ROMFEED_VERIFY, the later one below included.
    Plug("KX7400113", {"--corrupt-readback", "5"});
    ASSERT_EQ(RunChild(UpdateArgs({"KX7400112"})).status, 0);
    ASSERT_EQ(RunChild(UpdateArgs({"KX7400113"})).status, 3);
    ASSERT_EQ(RunChild(UpdateArgs({"KX7400112"})).status, 0);

    const ChildOutcome json = RunChild(Cli({"history", "--json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    const auto lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    EXPECT_EQ(lines[0].at("serial").get<std::string>(), "KX7400112");  // newest first
    EXPECT_EQ(lines[0].at("result").at("outcome").get<std::string>(), "success");
    EXPECT_EQ(lines[0].at("front_end").get<std::string>(), "command-line");
    EXPECT_EQ(lines[0].at("files").size(), 1u);
    EXPECT_EQ(lines[0].at("files")[0].at("sha256").get<std::string>(),
              history::HexText(history::DigestOfFile(firmwarePath_)->sha256));
    EXPECT_EQ(lines[1].at("result").at("outcome").get<std::string>(), "download-failed");
    EXPECT_EQ(lines[1].at("result").at("name").get<std::string>(), "ROMFEED_VERIFY");

    // The counts follow from the three runs: two for KX7400112, three for both serials, all three
    // since time zero and none from the far future. An empty answer is still a success, with
    // status 0.
    struct Query {
        std::vector<std::string> args;
        std::size_t lines;
    };
    const std::vector<Query> queries{
        {{"--serial", "KX7400112"}, 2}, {{"--serial", "KX7400112", "--serial", "KX7400113"}, 3},
        {{"--limit", "1"}, 1},          {{"--since", "@0"}, 3},
        {{"--since", "2999-01-01"}, 0},
    };
    for (const auto &query : queries) {
        auto args = query.args;
        // The query's own option now stands at args[2], after history and --json; the failure
        // message uses it to name the query.
        args.insert(args.begin(), {"history", "--json"});
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(JsonLines(outcome.out).size(), query.lines) << args[2];
    }

    const ChildOutcome csv = RunChild(Cli({"history", "--csv"}));
    ASSERT_EQ(csv.status, 0);
    EXPECT_TRUE(csv.out.starts_with("id,started,ended,state,")) << csv.out;
    // The header and three runs. Counting newlines works here because no recorded file name
    // contains one.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4);

    const ChildOutcome status = RunChild(Cli({"status", "--json"}));
    ASSERT_EQ(status.status, 0);
    const auto instruments = JsonLines(status.out);
    ASSERT_EQ(instruments.size(), 2u);
    for (const auto &instrument : instruments) {
        // Told apart by serial, so the test does not depend on the order in which status prints
        // the instruments.
        const bool failed = instrument.at("serial").get<std::string>() == "KX7400113";
        EXPECT_EQ(instrument.at("update_again").get<bool>(), failed);
        EXPECT_EQ(instrument.at("result").get<std::string>(), failed ? "download-failed" : "success");
    }

    // Each run's own verdict; the failed write shows in list and is told,
    // from its record, before the next update of its instrument.
    EXPECT_FALSE(lines[0].at("update_again").get<bool>());
    EXPECT_TRUE(lines[1].at("update_again").get<bool>());
    EXPECT_TRUE(lines[1].at("began_writing").get<bool>());
    EXPECT_FALSE(lines[1].at("complete").get<bool>());
    // Taken from the first failure's record before the next update runs. The note further down
    // must repeat this stage and percentage, not those of the new run.
    const nlohmann::json &stopped = lines[1].at("checkpoint");
    const std::string percent = std::to_string(stopped.at("percent").get<int>()) + " %";
    const auto listed = JsonLines(RunChild(Cli({"list", "--json"})).out);
    ASSERT_EQ(listed.size(), 2u);
    for (const auto &instrument : listed) {
        const bool failed = instrument.at("serial").get<std::string>() == "KX7400113";
        EXPECT_EQ(instrument.at("update_again").get<bool>(), failed);
        // This run failed but did record its end, so it calls for another update without counting
        // as interrupted.
        EXPECT_FALSE(instrument.at("interrupted").get<bool>());
        EXPECT_EQ(instrument.at("last_update").get<std::string>(),
                  failed ? "download-failed: firmware file " + percent : "success");
    }
    // Fails again, since the instrument still returns wrong data. The note is about the run
    // before, so it has to appear although this update does not succeed.
    const ChildOutcome again = RunChild(UpdateArgs({"KX7400113"}));
    EXPECT_EQ(again.status, 3) << again.err;
    // The first ten characters of started are the date; the time is left out of the comparison.
    EXPECT_NE(again.err.find("Note: the last update of KX7400113 on " +
                             lines[1].at("started").get<std::string>().substr(0, 10)),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find(" did not write every file (it got as far as the firmware file, stage " +
                             stopped.at("stage").get<std::string>() + ", " + percent + "); update it again."),
              std::string::npos)
        << again.err;

    // Options that exclude each other, a date that cannot be read, a limit of zero and a surplus
    // argument are all usage errors. Each row needs at least two entries, because the message
    // prints the second.
    for (const auto &wrong : std::vector<std::vector<std::string>>{{"history", "--json", "--csv"},
                                                                   {"history", "--since", "yesterday"},
                                                                   {"history", "--limit", "0"},
                                                                   {"status", "extra"}}) {
        EXPECT_EQ(RunChild(Cli(wrong)).status, 2) << wrong[1];
    }
}

// What a file name put into a record reaches a file or pipe as it was
// recorded, and a terminal escaped, so that it cannot move the cursor or
// change colours there.
TEST_F(HistoryCliTest, CsvOnATerminalShowsControlCharactersEscaped)
{
    Plug("KX7400112");
    // The name holds an escape sequence for red text, a bell and a line break, all of which are
    // allowed in a file name.
    const std::string odd = folder_ / "fw\x1b[31m\a\nnew.firm";
    testsupport::WriteFile(odd, firmware_);
    const ChildOutcome updated =
        RunChild(Cli({"update", "--settings", settings_, "--firm", odd, "--yes", "--serial", "KX7400112"}));
    ASSERT_EQ(updated.status, 0) << updated.err;

    const ChildOutcome piped = RunChild(Cli({"history", "--csv"}));
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Through a pipe the name must come out byte for byte, line break included. The quotes keep
    // that break inside one CSV field.
    EXPECT_NE(piped.out.find("\"" + odd + "\""), std::string::npos) << piped.out;

    const testsupport::TerminalOutcome shown = testsupport::RunOnTerminal(Cli({"history", "--csv"}), 400, 24);
    ASSERT_EQ(shown.status, 0) << shown.text;
    EXPECT_EQ(shown.text.find('\x1b'), std::string::npos) << shown.text;
    EXPECT_EQ(shown.text.find('\a'), std::string::npos) << shown.text;
    // The doubled backslashes stand for single ones: the terminal shows the characters \x1B, \x07
    // and \n as plain text.
    EXPECT_NE(shown.text.find("fw\\x1B[31m\\x07\\nnew.firm"), std::string::npos) << shown.text;
    // The header and the run, each on a line of its own.
    EXPECT_TRUE(shown.text.starts_with("id,started,ended,state,")) << shown.text;
    // The name's own line break would make it three if it were not escaped.
    EXPECT_EQ(std::count(shown.text.begin(), shown.text.end(), '\n'), 2) << shown.text;
}

}  // namespace
