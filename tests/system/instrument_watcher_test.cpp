// The Qt-free instrument watcher against real simulated instruments appearing and
// disappearing in the simulator folder.
#include "system/instrument_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "sim_process.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using host::DeviceChange;

// Long enough for a loaded machine; Wait returns as soon as the event is in.
constexpr auto kPatience = 30s;

// The watcher's settings reach it through the environment, so each test calls this before it
// constructs its InstrumentWatcher. Existing values are overwritten and nothing puts them back, so
// a new test has to set both variables itself.
void WatchOnly(const char *transports, const std::filesystem::path &folder)
{
    ::setenv("METERIO_TRANSPORTS", transports, 1);
    ::setenv("METERIO_SIM_DIR", folder.c_str(), 1);
}

TEST(InstrumentWatcher, SimulatedInstrumentPluggedAndUnplugged)
{
    // Declared first so that it is destroyed last, after the simulator and the watcher that use
    // it.
    testsupport::TempFolder folder;
    WatchOnly("sim", folder.path());
    host::InstrumentWatcher monitor;
    ASSERT_GE(monitor.Fd(), 0);
    EXPECT_TRUE(monitor.WatchesSimulatorFolder());
    EXPECT_FALSE(monitor.WatchesUsb());

    // Only "<serial>.sock" files are instruments.
    testsupport::WriteFile(folder / "notes.txt", "x");
    // This name has the right suffix but an empty serial, so matching on the suffix alone would
    // report it.
    testsupport::WriteFile(folder / ".sock", "x");
    EXPECT_EQ(monitor.TakeChange(), std::nullopt);

    testsupport::SimInstrument sim({}, "PLUG01", folder.path());
    EXPECT_EQ(monitor.Wait(kPatience), DeviceChange::Arrival);
    sim.stop();
    EXPECT_EQ(monitor.Wait(kPatience), DeviceChange::Removal);
    // One start and one stop give exactly one Arrival and one Removal, with nothing left over.
    EXPECT_EQ(monitor.TakeChange(), std::nullopt);
}

TEST(InstrumentWatcher, FolderCreatedLaterIsWatchedFromThen)
{
    testsupport::TempFolder parent;
    // Only the parent exists at this point; the test never creates "sim" itself, so the watcher
    // starts without a folder to watch.
    const auto folder = parent.path() / "sim";
    WatchOnly("sim", folder);
    host::InstrumentWatcher monitor;
    EXPECT_FALSE(monitor.WatchesSimulatorFolder());

    {
        // The inner scope ends this instrument before the folder is removed. The single Wait after
        // remove_all covers both steps.
        testsupport::SimInstrument sim({}, "LATE01", folder);
        EXPECT_EQ(monitor.Wait(kPatience), DeviceChange::Arrival);
        EXPECT_TRUE(monitor.WatchesSimulatorFolder());
    }
    // The whole folder going away unplugs everything in it.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(monitor.Wait(kPatience), DeviceChange::Removal);
    EXPECT_FALSE(monitor.WatchesSimulatorFolder());

    testsupport::SimInstrument again({}, "LATE02", folder);
    // A second Removal still queued from the folder's disappearance would be returned here and
    // fail the test.
    EXPECT_EQ(monitor.Wait(kPatience), DeviceChange::Arrival);
}

TEST(InstrumentWatcher, DisabledTransportIsNotWatched)
{
    testsupport::TempFolder folder;
    WatchOnly("usbtmc", folder.path());
    host::InstrumentWatcher monitor;
    EXPECT_FALSE(monitor.WatchesSimulatorFolder());
    testsupport::SimInstrument sim({}, "HIDDEN01", folder.path());
    ::setenv("METERIO_TRANSPORTS", "usbtmc", 1);  // the fixture chose sim
    EXPECT_EQ(monitor.TakeChange(), std::nullopt);
}

TEST(InstrumentWatcher, WaitEndsAfterItsTime)
{
    testsupport::TempFolder folder;
    WatchOnly("sim", folder.path());
    host::InstrumentWatcher monitor;
    // The folder holds no instrument, so a zero wait has to come back empty instead of blocking.
    EXPECT_EQ(monitor.Wait(0ms), std::nullopt);
}

}  // namespace
