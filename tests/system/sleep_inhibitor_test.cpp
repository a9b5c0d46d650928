// The sleep inhibitor against a logind stand-in on a private system bus:
// the update flow holds one lock from its first write to the end of its last
// verify (also when the verify fails), holders share one lock, and without
// logind the user is told once and the holders go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flow/updater.h"
#include "logind_mock.h"
#include "romfeed/romfeed.h"
#include "sim_process.h"
#include "system/sleep_inhibitor.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::PrivateSystemBus;

std::size_t OurLocks(const PrivateSystemBus &bus)
{
    std::size_t count = 0;
    for (const auto &lock : bus.Inhibitors()) {
        count += lock.who == host::kInhibitWho ? 1 : 0;
    }
    return count;
}

// Asks logind at every event of the flow how many of our locks it holds.
class LockWatcher final : public flow::UpdateObserver {
public:
    explicit LockWatcher(const PrivateSystemBus &bus) : bus_(bus) {}

    void OnStage(flow::Stage stage) override { Note("stage " + std::to_string(static_cast<int>(stage))); }
    void OnIdentified(const flow::IdentifyOutcome &) override { Note("identified"); }
    void OnFileKind(flow::FileKind kind) override { Note("kind " + std::to_string(static_cast<int>(kind))); }
    void OnProgress(const flow::ProgressEvent &event) override { Note("progress " + std::to_string(event.code)); }
    void OnDownloadsDone(std::int32_t) override { Note("done"); }
    void OnFinished(const flow::UpdateResult &) override { Note("finished"); }

    // Each event with the number of locks held when it came.
    std::vector<std::pair<std::string, std::size_t>> seen;

private:
    void Note(std::string event) { seen.emplace_back(std::move(event), OurLocks(bus_)); }

    const PrivateSystemBus &bus_;
};

struct FlowCase {
    const char *name;
    std::vector<std::string> simArguments;
    flow::UpdateOutcome outcome;
};

class SleepInhibitorFlowTest : public testing::TestWithParam<FlowCase> {};

TEST_P(SleepInhibitorFlowTest, LockIsHeldFromTheFirstWriteToTheEndOfTheVerify)
{
    PrivateSystemBus bus;
    testsupport::TempFolder folder;
    const std::string program = folder / "bin/Tidewell";
    testsupport::WriteFile(program + ".ini", "[Title]\nModel=KX740\n");
    const std::string firmware = folder / "kx740.firm";
    testsupport::WriteFile(firmware, std::string(90000, '\x5A'));
    testsupport::SimInstrument sim(GetParam().simArguments);

    flow::UpdatePlan plan;
    plan.firmwareFile = firmware;
    plan.selectMask = 2;
    plan.flashAddress = 0xC0000;
    plan.writeSize = 16384;
    plan.programPath = program;
    LockWatcher watcher(bus);
    flow::Updater updater(sim.serial(), watcher);
    EXPECT_EQ(updater.Run(plan).outcome, GetParam().outcome);
    updater.Close();

    // Held from the first file's announcement (before its first block) to
    // the end of the downloads (kind 0), never during identification.
    bool writing = false;
    bool wrote = false;
    bool readBack = false;
    for (const auto &[event, locks] : watcher.seen) {
        if (event.rfind("kind ", 0) == 0) {
            writing = event != "kind 0";
        }
        wrote = wrote || (writing && event == "progress " + std::to_string(PROGRESS_WRITE));
        readBack = readBack || (writing && event == "progress " + std::to_string(PROGRESS_READ));
        EXPECT_EQ(locks, writing ? 1u : 0u) << event;
    }
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(readBack);
    EXPECT_EQ(OurLocks(bus), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SleepInhibitorFlowTest,
    testing::Values(FlowCase{"Success", {}, flow::UpdateOutcome::Success},
                    FlowCase{"VerifyFails", {"--corrupt-readback", "100"}, flow::UpdateOutcome::DownloadFailed}),
    [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST(SleepInhibitorTest, OneLockAsksLogindForSleepAndShutdownAndLastsWhileAnyoneHoldsIt)
{
    PrivateSystemBus bus;
    host::SleepInhibitor inhibitor;
    int notices = 0;
    inhibitor.SetNotice([&](const std::string &) { ++notices; });

    host::SleepInhibitor::Hold first = inhibitor.Acquire();
    const auto locks = bus.Inhibitors();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].what, "sleep:shutdown");
    EXPECT_EQ(locks[0].who, "Tidewell");
    EXPECT_EQ(locks[0].why, "Updating instrument firmware");
    EXPECT_EQ(locks[0].mode, "block");
    EXPECT_EQ(locks[0].pid, static_cast<std::uint32_t>(::getpid()));

    host::SleepInhibitor::Hold second = inhibitor.Acquire();
    host::SleepInhibitor::Hold moved = std::move(second);
    second.Release();  // moved from: lets nothing go
    EXPECT_EQ(bus.Inhibitors().size(), 1u);
    first.Release();
    EXPECT_EQ(bus.Inhibitors().size(), 1u);
    EXPECT_TRUE(inhibitor.Locked());
    moved.Release();
    EXPECT_TRUE(bus.Inhibitors().empty());
    EXPECT_FALSE(inhibitor.Locked());

    // The next holder takes a new lock.
    {
        const auto again = inhibitor.Acquire();
        EXPECT_EQ(bus.Inhibitors().size(), 1u);
    }
    EXPECT_TRUE(bus.Inhibitors().empty());
    EXPECT_EQ(notices, 0);
}

TEST(SleepInhibitorTest, WithoutLogindTheHoldersAreToldOnceAndGoOn)
{
    testsupport::TempFolder folder;
    for (const bool busThere : {false, true}) {
        SCOPED_TRACE(busThere ? "a bus without logind" : "no system bus");
        std::unique_ptr<PrivateSystemBus> bus;
        testsupport::ScopedEnvironment environment;
        if (busThere) {
            bus = std::make_unique<PrivateSystemBus>(false);
        } else {
            environment.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-bus"));
        }
        host::SleepInhibitor inhibitor;
        std::vector<std::string> notices;
        inhibitor.SetNotice([&](const std::string &text) { notices.push_back(text); });
        {
            const auto first = inhibitor.Acquire();
            const auto second = inhibitor.Acquire();
            EXPECT_TRUE(first.Active());
            EXPECT_FALSE(inhibitor.Locked());
        }
        // Asked again after everyone let go: still no lock, nothing new told.
        EXPECT_TRUE(inhibitor.Acquire().Active());
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("may sleep or shut down"), std::string::npos) << notices[0];
    }
}

}  // namespace
