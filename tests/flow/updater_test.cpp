// The update flow against the simulated instrument and the real download
// library, without Qt: the order of its calls and events, the files in flash,
// the results and exit statuses, the package mismatch as a result, the reset,
// the saving of the settings, and two instruments updated side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "flow/job_progress.h"
#include "flow/reboot_confirmation.h"
#include "flow/updater.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "settings/settings.h"
#include "sim_process.h"
#include "tests/flow/event_recorder.h"
#include "tests/support/damaged_packages.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/special_paths.h"
#include "tests/support/temp_folder.h"
#include "texts/result_text.h"
#include "texts/wizard_strings.h"
#include "texts/written_text.h"

namespace {

using flow::ExitStatus;
using flow::UpdateOutcome;
using testsupport::EventRecorder;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Firmware lands here, 786432 bytes into the flash, while a boot file starts at address 0. The
// tests read 16 bytes at one of the two places and expect 0xFF there to show that this area was
// left untouched.
constexpr std::int32_t kFlashAddress = 0x000C0000;
// With this block size the 102400-byte package of the fixture takes two write blocks and the
// 3000-byte boot image takes one, so the expected streams hold "progress 3 150" twice and
// "progress 3 300" once.
constexpr std::int32_t kWriteSize = 65536;

// Text S-records as srec_cat writes them, turned into the binary form the
// boot loader reads: the type digit as a byte, then the hexadecimal pairs.
std::string BinaryRecords(const std::string &text)
{
    // The count, address, data and checksum of a record are carried over unchanged, and the line
    // ends are dropped. The records therefore follow one another without a separator, and a reader
    // has to step from one to the next by the count byte.
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() < 2 || line[0] != 'S') {
            continue;
        }
        // The digit becomes its value, not its character: "S3" gives a byte of 3, not '3'.
        out += static_cast<char>(line[1] - '0');
        // The bound i + 1 < size keeps substr on whole pairs, so an odd digit at the end of a line
        // is dropped. std::stoi throws on a pair that does not start as a hexadecimal number,
        // which fails the test instead of producing a wrong image.
        for (std::size_t i = 2; i + 1 < line.size(); i += 2) {
            out += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        }
    }
    return out;
}

// The events of the library's stream for one file of `length` bytes written
// in blocks of writeSize and read back in one piece.
std::vector<std::string> DownloadEvents(std::size_t length, std::size_t writeSize = kWriteSize)
{
    // Rounds up: 102400 bytes in blocks of 65536 give (102400 + 65535) / 65536 = 2. A length of 0
    // gives 0 blocks, and the loop that divides by this count then does not run.
    const std::size_t blocks = (length + writeSize - 1) / writeSize;
    std::vector<std::string> events = {"progress 1 50", "progress 2 50"};
    for (std::size_t i = 0; i < blocks; ++i) {
        // Integer division as the library reports it: 2 blocks give 150 each, 12 give 25, and 400
        // give 0. These values need not add up to 300, so a display cannot get its position by
        // summing them.
        events.push_back("progress 3 " + std::to_string(300 / blocks));
    }
    // One event covers the whole read-back. The nominal steps of a file are 50 + 50 + 300 + 120 +
    // 50 = 570, the denominator that the fraction test works with.
    events.push_back("progress 4 120");
    events.push_back("progress 5 50");
    return events;
}

void Append(std::vector<std::string> &to, const std::vector<std::string> &more)
{
    // The two vectors must be different objects, since inserting a vector's own range into itself
    // is undefined.
    to.insert(to.end(), more.begin(), more.end());
}

// A package by GNU tar: "ModelInfo.txt" with the model first, then the firmware.
void WritePackage(const TempFolder &folder, const std::string &path, const std::string &model,
                  const std::string &firmware)
{
    // Both input files stay in "pkg" after the call. A later call overwrites them, and
    // ConfirmationAfterTheReboot builds its own archive from what SetUp() left here.
    WriteFile(folder / "pkg/ModelInfo.txt", model + "\n");
    WriteFile(folder / "pkg/firmware.bin", firmware);
    // tar stores the members in the order of its arguments, so the model comes first, and -C keeps
    // the folder out of the member names. A failed ASSERT only leaves this helper; a test body
    // that called it goes on and fails at its later checks.
    ASSERT_EQ(RunProgram({"tar", "--format=gnu", "-cf", path, "-C", folder / "pkg", "ModelInfo.txt", "firmware.bin"}),
              0);
}

// Googletest builds a new fixture for each test, so every test starts with its own folder, its own
// packages and a simulator with unwritten flash. The files made in SetUp() agree on the model
// KX740, which is also the simulator's; a test that needs a mismatch rewrites the ini file or the
// package.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The archive is larger than the 90000 bytes of firmware: headers, padding to 512 bytes
        // and the end mark bring it to 92672, and tar fills that up to a multiple of 10240, which
        // gives 102400. The fraction test depends on this size.
        WritePackage(folder, firmware, "KX740", testsupport::SampleText(90000, 1));
        // The boot file: S-records by srec_cat in their binary form. Not an
        // archive, so its model comes from the program's ini file.
        WriteFile(folder / "boot.raw", testsupport::SampleText(3000, 2));
        // A fatal failure in SetUp() keeps the test body from running, so a machine without
        // srec_cat reports this step and not a chain of later errors.
        ASSERT_EQ(RunProgram({"srec_cat", folder / "boot.raw", "-binary", "-o", folder / "boot.srec", "-motorola",
                              "-execution-start-address=0x100"}),
                  0);
        WriteFile(boot, BinaryRecords(ReadFile(folder / "boot.srec")));
        // The name is the program path with ".ini" added, the same path that Plan() hands over as
        // programPath. Without this entry the boot file would have no model to compare.
        WriteFile(program + ".ini", "[Title]\nModel=KX740\n");
    }

    // Bit 1 of the mask selects the boot file and bit 2 the firmware file, so 3 selects both; a
    // file that is not selected gets an empty path. Reset, confirmation and saving stay at their
    // defaults, and the tests that need them set them afterwards.
    flow::UpdatePlan Plan(std::int32_t mask) const
    {
        flow::UpdatePlan plan;
        plan.bootFile = (mask & 1) != 0 ? boot : std::string();
        plan.firmwareFile = (mask & 2) != 0 ? firmware : std::string();
        plan.selectMask = mask;
        // Num counts the entries that may be sent, and 2 covers both. With 1 the firmware entry is
        // left out even when its bit is set.
        plan.targetNum = 2;
        plan.flashAddress = kFlashAddress;
        plan.writeSize = kWriteSize;
        plan.programPath = program;
        return plan;
    }

    // The flash after the instrument was unplugged, from offset for length bytes.
    static std::string Flash(testsupport::SimInstrument &instrument, std::size_t offset, std::size_t length)
    {
        // Reading the flash ends the simulator, so this belongs after the last exchange with the
        // instrument. A second call finds it stopped and just reads again.
        if (instrument.running()) {
            instrument.stop();
        }
        const std::vector<std::uint8_t> flash = instrument.flash();
        // ASSERT_GE cannot be used in a function that returns a value, so the size is expected
        // here and tested again below. Without the early return, the iterators would run past the
        // end of a short flash.
        EXPECT_GE(flash.size(), offset + length);
        if (flash.size() < offset + length) {
            return {};
        }
        return std::string(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                           flash.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    std::string Flash(std::size_t offset, std::size_t length) { return Flash(sim, offset, length); }

    // The folder has to be declared first, because the initializers of the paths below use it.
    // Members are destroyed in reverse order, so it also outlives the simulator and the recorder.
    TempFolder folder;
    std::string program = folder / "bin/Tidewell";
    std::string firmware = folder / "kx740.firm";
    std::string boot = folder / "bootKX740.bin";
    testsupport::SimInstrument sim;
    EventRecorder events;
};

TEST_F(UpdaterTest, FirmwareAloneGoesToTheFlashAddress)
{
    flow::Updater updater(sim.serial(), events);
    const flow::UpdateResult result = updater.Run(Plan(2));

    EXPECT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_EQ(result.exitStatus, ExitStatus::Success);
    EXPECT_EQ(result.downloadResult, 0);
    const std::string package = ReadFile(firmware);
    // The whole list is compared, not a part of it, so an additional, missing or reordered event
    // fails the test. "kind 2" announces the firmware file and "kind 0" the end of the downloads.
    std::vector<std::string> expected = {"stage identify", "identified Model: KX740", "stage check",
                                         "count 1",        "stage download",          "kind 2"};
    Append(expected, DownloadEvents(package.size()));
    Append(expected, {"kind 0", "done 0", "finished success 0"});
    EXPECT_EQ(events.events, expected);
    EXPECT_FALSE(events.wrongThread);
    EXPECT_TRUE(updater.Connection() != -1);  // open until the updater goes
    // The connection is given up before Flash() stops the simulator at its other end.
    updater.Close();
    // The flash holds the archive itself, not the firmware.bin inside it. Comparing within
    // EXPECT_TRUE keeps a failure from printing two strings of 100 KB.
    EXPECT_TRUE(Flash(kFlashAddress, package.size()) == package);
    EXPECT_EQ(Flash(0, 16), std::string(16, '\xFF'));  // the boot area was not touched
}

TEST_F(UpdaterTest, BootFileGoesFirstToAddressZero)
{
    flow::Updater updater(sim.serial(), events);
    EXPECT_EQ(updater.Run(Plan(3)).exitStatus, ExitStatus::Success);

    const std::string package = ReadFile(firmware);
    // The comparison uses the raw bytes and not the S-record file that was sent: the records are
    // decoded on the way, so flash contents and block count follow the 3000 raw bytes.
    // DownloadEvents() therefore gets this length as well.
    const std::string bootImage = ReadFile(folder / "boot.raw");
    std::vector<std::string> expected = {"count 2", "stage download", "kind 1"};
    Append(expected, DownloadEvents(bootImage.size()));
    expected.push_back("kind 2");
    Append(expected, DownloadEvents(package.size()));
    Append(expected, {"kind 0", "done 0", "finished success 0"});
    // From() returns the events from the first one with this prefix to the end, so the
    // identification, which is the same as in the test before, is left out here.
    EXPECT_EQ(events.From("count"), expected);
    updater.Close();
    EXPECT_TRUE(Flash(0, bootImage.size()) == bootImage);
    EXPECT_TRUE(Flash(kFlashAddress, package.size()) == package);
}

TEST_F(UpdaterTest, FractionMovesWithEveryBlockAndEndsAtOne)
{
    // The package (a 102400-byte archive) in blocks of 256 is 400 blocks:
    // the library's per-block value is 0, yet the job's fraction grows with
    // each of them.
    flow::UpdatePlan plan = Plan(3);
    // The boot image then takes 12 blocks of value 25, the package 400 blocks of value 0. Only the
    // second case shows whether the fraction depends on the reported values.
    plan.writeSize = 256;
    flow::Updater updater(sim.serial(), events);
    ASSERT_EQ(updater.Run(plan).exitStatus, ExitStatus::Success);

    const std::size_t blocks = ReadFile(firmware).size() / 256;
    // Stops here if tar ever pads the package differently, since the indexes and fractions below
    // are worked out for exactly 400 blocks.
    ASSERT_EQ(blocks, 400u);
    const std::vector<std::string> firmwareEvents = DownloadEvents(ReadFile(firmware).size(), 256);
    EXPECT_EQ(std::count(firmwareEvents.begin(), firmwareEvents.end(), "progress 3 0"), 400);
    // The 1 is "kind 2" itself, the 3 are "kind 0", "done 0" and the finish. In between lie 2 +
    // 400 + 2 = 404 events of the file, 408 in all.
    EXPECT_EQ(events.From("kind 2").size(), 1 + firmwareEvents.size() + 3);
    ASSERT_FALSE(events.fractions.empty());
    // is_sorted accepts equal neighbours, so this proves only that the fraction does not go back.
    // The growth per block is checked below.
    EXPECT_TRUE(std::is_sorted(events.fractions.begin(), events.fractions.end()));
    EXPECT_GT(events.fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(events.fractions.back(), 1.0);
    // Each file is half of the job; the writes of the firmware file alone
    // take it from 100/570 to 400/570 of its half, one step per block.
    const auto firstFirmware = events.fractions.size() - firmwareEvents.size();
    EXPECT_NEAR(events.fractions[firstFirmware - 1], 0.5, 1e-9);
    // The 300 write steps of 570, shared by 400 blocks and halved because there are two files:
    // about 0.000658 per block.
    const double perBlock = 300.0 / 570.0 / 400.0 / 2.0;
    // Offsets 0 and 1 are the two preparation events, so the writes have the offsets 2 to 401.
    // This line compares the first two writes and the next one the last two. The final write ends
    // at 0.5 + 400 / 570 / 2, about 0.851.
    EXPECT_NEAR(events.fractions[firstFirmware + 3] - events.fractions[firstFirmware + 2], perBlock, 1e-9);
    EXPECT_NEAR(events.fractions[firstFirmware + 401] - events.fractions[firstFirmware + 400], perBlock, 1e-9);
    EXPECT_NEAR(events.fractions[firstFirmware + 401], 0.5 + 400.0 / 570.0 / 2.0, 1e-9);
}

TEST_F(UpdaterTest, FailedBootFileStopsBeforeTheFirmware)
{
    // The boot file passes the package check through the ini file but cannot
    // be read as an image: the library reports -10 after its preparation.
    // Its box comes as an event of the run; this thread's own presenter
    // sees nothing of it and serves the thread again afterwards.
    std::vector<std::string> ownBoxes;
    // Without a capture the lambda converts to a plain function pointer, so the vector has to come
    // in through the context argument.
    const pf_presenter own = [](void *context, const char *text, const char *, unsigned) {
        static_cast<std::vector<std::string> *>(context)->push_back(text);
        return PF_IDOK;
    };
    pf_set_thread_presenter(own, &ownBoxes, nullptr, nullptr);
    flow::UpdatePlan plan = Plan(3);
    plan.bootFile = folder / "missing.bin";
    flow::Updater updater(sim.serial(), events);
    // The run puts its own presenter in place for this thread and restores the earlier one on
    // return, which the two checks of ownBoxes below establish from both sides.
    const flow::UpdateResult result = updater.Run(plan);
    EXPECT_EQ(result.outcome, UpdateOutcome::DownloadFailed);
    EXPECT_EQ(result.exitStatus, ExitStatus::UpdateFailed);
    EXPECT_EQ(result.downloadResult, -10);
    EXPECT_EQ(result.file, flow::FileKind::Boot);
    // No "kind 2" follows: the failure of the first file ends the sequence, and the result -10 is
    // passed on in the "done" event. The final 3 is the exit status.
    const std::vector<std::string> expected = {"stage download",
                                               "kind 1",
                                               "progress 1 50",
                                               "message romfeed: Download file: File format error icon 1",
                                               "kind 0",
                                               "done -10",
                                               "finished download-failed 3"};
    EXPECT_EQ(events.From("stage download"), expected);
    EXPECT_TRUE(ownBoxes.empty());
    pf_message_box("after the run", "caption", PF_MB_OK);
    // The presenter holds a pointer to the local vector, so it is removed before the vector goes
    // out of scope. Otherwise a later message box on this thread would write into a dead object.
    pf_set_thread_presenter(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ownBoxes, std::vector<std::string>{"after the run"});
    updater.Close();
    EXPECT_EQ(Flash(kFlashAddress, 16), std::string(16, '\xFF'));
}

TEST_F(UpdaterTest, MismatchIsAResultAndNothingIsWritten)
{
    // The rows show three rules. The model is shown in capitals, so "kx999" appears as KX999. With
    // both files selected, the boot file's mismatch is the one reported. An ini model of "Error"
    // counts as no model, which leaves the message starting with a blank.
    struct Case {
        const char *name;
        std::string iniModel;  // the fallback model of the boot file
        std::string packageModel;
        std::int32_t mask;
        std::string message;
        flow::FileKind file;
    } const cases[] = {
        {"firmware for another model", "KX740", "kx999", 2,
         "KX999 package file cannot be downloaded to KX740. Select the correct package file.",
         flow::FileKind::Firmware},
        {"boot file through the ini file", "KX999", "KX740", 3,
         "KX999 package file cannot be downloaded to KX740. Select the correct package file.", flow::FileKind::Boot},
        {"boot file without a model", "Error", "KX740", 1,
         " package file cannot be downloaded to KX740. Select the correct package file.", flow::FileKind::Boot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, because a model left over from the round before would decide
        // the result of the next one.
        WriteFile(program + ".ini", "[Title]\nModel=" + c.iniModel + "\n");
        WritePackage(folder, firmware, c.packageModel, testsupport::SampleText(1000, 3));
        EventRecorder recorder;
        // The updater lives for one round only, so its connection is gone before the next round
        // connects to the same simulator.
        flow::Updater updater(sim.serial(), recorder);
        const flow::UpdateResult result = updater.Run(Plan(c.mask));
        EXPECT_EQ(result.outcome, UpdateOutcome::PackageMismatch);
        EXPECT_EQ(result.exitStatus, ExitStatus::WrongModel);
        EXPECT_EQ(result.file, c.file);
        EXPECT_EQ(result.models.instrument, "KX740");
        const std::vector<std::string> expected = {"stage check", "count " + std::to_string(c.mask == 3 ? 2 : 1),
                                                   "message Tidewell: " + c.message + " icon 2",
                                                   "finished package-mismatch 1"};
        EXPECT_EQ(recorder.From("stage check"), expected);
    }
    // The process goes on, and the instrument got nothing but the identification.
    EXPECT_EQ(Flash(0, 16), std::string(16, '\xFF'));
    // Flash() has stopped the simulator by now, so the trace is complete and a write command could
    // not still be missing from it.
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

TEST_F(UpdaterTest, DamagedPackageIsRefusedBeforeAnythingIsWritten)
{
    for (const auto &package : testsupport::MakeDamagedPackages(folder.path() / "damaged")) {
        SCOPED_TRACE(package.name);
        flow::UpdatePlan plan = Plan(3);
        // The boot file stays valid and passes its check, so the refusal can only come from the
        // firmware file.
        plan.firmwareFile = package.path;
        EventRecorder recorder;
        flow::Updater updater(sim.serial(), recorder);
        const flow::UpdateResult result = updater.Run(plan);
        EXPECT_EQ(result.outcome, UpdateOutcome::PackageMismatch);
        EXPECT_EQ(result.exitStatus, ExitStatus::WrongModel);
        EXPECT_EQ(result.file, flow::FileKind::Firmware);
        // The expected damage is only the beginning of the text. The message below is therefore
        // built from the text in the result.
        EXPECT_TRUE(result.models.damage.starts_with(package.damage)) << result.models.damage;
        const std::vector<std::string> expected = {"stage check", "count 2",
                                                   "message Tidewell: The package file " + package.path +
                                                       " is damaged: " + result.models.damage +
                                                       ". Select the correct package file. icon 2",
                                                   "finished package-mismatch 1"};
        EXPECT_EQ(recorder.From("stage check"), expected);
    }
    // Not even the boot file, which is sound, was sent.
    EXPECT_EQ(Flash(0, 16), std::string(16, '\xFF'));
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

// A selected path that names no regular file is refused before the
// instrument is sent anything, boot file or firmware file alike; a missing
// file is left to the download (its -3, as documented).
TEST_F(UpdaterTest, PathThatIsNoRegularFileIsRefusedBeforeAnythingIsSent)
{
    using testsupport::PathKind;
    for (const PathKind kind :
         {PathKind::FifoWithoutWriter, PathKind::DevZero, PathKind::Socket, PathKind::Folder, PathKind::TooLarge}) {
        const std::string reason = testsupport::RefusalReason(kind);
        for (const flow::FileKind file : {flow::FileKind::Boot, flow::FileKind::Firmware}) {
            SCOPED_TRACE(std::string(testsupport::KindName(kind)) +
                         (file == flow::FileKind::Boot ? " as boot file" : " as firmware file"));
            const testsupport::SpecialPath path(folder.path() / testsupport::KindName(kind), kind,
                                                file == flow::FileKind::Boot ? "boot.bin" : "fw.firm");
            // Both files are selected and just one path is replaced, so each round shows that a
            // single bad path holds back the sound file too, whichever of the two it is.
            flow::UpdatePlan plan = Plan(3);
            (file == flow::FileKind::Boot ? plan.bootFile : plan.firmwareFile) = path.path();
            EventRecorder recorder;
            flow::Updater updater(sim.serial(), recorder);
            const flow::UpdateResult result = updater.Run(plan);
            EXPECT_EQ(result.outcome, UpdateOutcome::FileRefused);
            // A refused path ends with the usage status 2, unlike a package for the wrong model,
            // which ends with 1.
            EXPECT_EQ(result.exitStatus, ExitStatus::Usage);
            EXPECT_EQ(result.file, file);
            EXPECT_EQ(result.refusedPath, path.path());
            EXPECT_EQ(result.refusedReason, reason);
            const std::vector<std::string> expected = {"stage check", "count 2",
                                                       "message Tidewell: " + path.path() +
                                                           " cannot be downloaded: it is " + reason +
                                                           ". Select the correct file. icon 2",
                                                       "finished file-refused 2"};
            EXPECT_EQ(recorder.From("stage check"), expected);
        }
    }
    // The instrument was identified, and nothing more.
    EXPECT_EQ(sim.trace().find("*CLS"), std::string::npos) << sim.trace();
    EXPECT_EQ(Flash(0, 16), std::string(16, '\xFF'));
}

TEST_F(UpdaterTest, CheckAloneWritesNothing)
{
    flow::Updater updater(sim.serial(), events);
    // Check() goes through identification and package check and finishes there, without a "stage
    // download" or "done" event.
    const flow::UpdateResult ok = updater.Check(Plan(3));
    EXPECT_EQ(ok.outcome, UpdateOutcome::Success);
    EXPECT_EQ(events.events, (std::vector<std::string>{"stage identify", "identified Model: KX740", "stage check",
                                                       "count 2", "finished success 0"}));
    WritePackage(folder, firmware, "KX1", "x");
    // The same updater serves a second check. The archive was replaced under the same path in
    // between, so the model must come from the file as it is now and not from the first check.
    EXPECT_EQ(updater.Check(Plan(2)).exitStatus, ExitStatus::WrongModel);
    updater.Close();
    EXPECT_EQ(sim.trace().find("PREP"), std::string::npos);
    EXPECT_EQ(Flash(kFlashAddress, 16), std::string(16, '\xFF'));
}

TEST_F(UpdaterTest, SelectionAndNumDecideWhatIsSent)
{
    // With mask 0 nothing is selected. Mask 2 with Num 1 selects the second entry while only the
    // first one counts. A Num of zero or below leaves no entry at all, so with {3, -5} even the
    // boot file is not sent.
    struct Case {
        std::int32_t mask;
        std::int32_t num;
    } const cases[] = {{0, 2}, {2, 1}, {2, 0}, {3, -5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " num " << c.num);
        flow::UpdatePlan plan = Plan(c.mask);
        plan.targetNum = c.num;
        plan.firmwareFile = folder / "absent.firm";  // would fail the check if it were looked at
        EventRecorder recorder;
        flow::Updater updater(sim.serial(), recorder);
        EXPECT_EQ(updater.Run(plan).outcome, UpdateOutcome::Success);
        // An empty job is a success: the download stage is entered and left with result 0, without
        // a "kind 1" or "kind 2" in between.
        const std::vector<std::string> expected = {"stage download", "kind 0", "done 0", "finished success 0"};
        EXPECT_EQ(recorder.From("stage download"), expected);
    }
}

TEST_F(UpdaterTest, NumBelowTwoCountsAndSendsOnlyTheBootFile)
{
    // Both entries selected, but Num=1 holds entry 1 alone: the count the
    // progress display divides by is the one file sent.
    flow::UpdatePlan plan = Plan(3);
    plan.targetNum = 1;
    // FilesSent() applies both mask and Num, so it gives one file here although the mask names
    // two.
    ASSERT_EQ(flow::FilesSent(plan).size(), 1u);
    flow::Updater updater(sim.serial(), events);
    EXPECT_EQ(updater.Run(plan).outcome, UpdateOutcome::Success);
    std::vector<std::string> expected = {"count 1", "stage download", "kind 1"};
    Append(expected, DownloadEvents(ReadFile(folder / "boot.raw").size()));
    Append(expected, {"kind 0", "done 0", "finished success 0"});
    EXPECT_EQ(events.From("count"), expected);
    // The single file fills the whole range. Divided by the two selected entries, the fraction
    // would end at 0.5.
    EXPECT_EQ(events.fractions.back(), 1.0);
    updater.Close();
    EXPECT_EQ(Flash(kFlashAddress, 16), std::string(16, '\xFF'));
}

TEST_F(UpdaterTest, IdentificationFailuresEndWithTheirStatus)
{
    // An empty serial stands for the simulator started in that round; "NOSUCH1" asks for one that
    // does not exist. The statuses differ by cause: an instrument that is absent or not in update
    // mode gives NoInstrument, while a link that breaks during the identification gives
    // UpdateFailed.
    struct Case {
        std::vector<std::string> simArguments;
        std::string serial;
        std::uint32_t text;
        ExitStatus status;
    } const cases[] = {
        {{}, "NOSUCH1", texts::kTextCannotConnect, ExitStatus::NoInstrument},
        {{"--normal-mode"}, "", texts::kTextNotUpdateMode, ExitStatus::NoInstrument},
        {{"--break-at", "*IDN?"}, "", texts::kTextIdentityCannotReceive, ExitStatus::UpdateFailed},
        {{"--hangup-after", "STATUS:ERROR?"}, "", texts::kTextIdentityCannotSend, ExitStatus::UpdateFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::SimInstrument instrument(c.simArguments, "SIMFAULT");
        EventRecorder recorder;
        flow::Updater updater(c.serial.empty() ? instrument.serial() : c.serial, recorder);
        const flow::UpdateResult result = updater.Run(Plan(2));
        EXPECT_EQ(result.outcome, UpdateOutcome::NotIdentified);
        EXPECT_EQ(result.failureText, c.text);
        EXPECT_EQ(result.exitStatus, c.status);
        // A failed identification leaves no connection open, even where the instrument had already
        // answered one of the queries.
        EXPECT_EQ(updater.Connection(), -1);
        const std::vector<std::string> expected = {"stage identify", "not identified " + std::to_string(c.text),
                                                   "finished not-identified " +
                                                       std::to_string(static_cast<int>(c.status))};
        EXPECT_EQ(recorder.events, expected);
    }
    // Update() without an identification sends nothing.
    EventRecorder recorder;
    flow::Updater updater(sim.serial(), recorder);
    EXPECT_EQ(updater.Update(Plan(2)).exitStatus, ExitStatus::NoInstrument);
    // The finish is the only event: Update() does not identify on its own but relies on what an
    // earlier step left in the updater.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"finished not-identified 4"});
}

// A check writes nothing, so it identifies an instrument outside update mode
// too; an update on that identification still refuses to write.
TEST_F(UpdaterTest, CheckOutsideUpdateModeThenUpdateWritesNothing)
{
    testsupport::SimInstrument normal({"--normal-mode"}, "SIMNORM");
    EventRecorder recorder;
    flow::Updater updater(normal.serial(), recorder);
    // Check() keeps its identification in the updater, and Update() below works from it. That is
    // why the refusal has to come from Update() itself.
    const flow::UpdateResult checked = updater.Check(Plan(2));
    EXPECT_EQ(checked.outcome, UpdateOutcome::Success);
    EXPECT_EQ(checked.models.package, "KX740");
    const flow::UpdateResult updated = updater.Update(Plan(2));
    EXPECT_EQ(updated.outcome, UpdateOutcome::NotIdentified);
    EXPECT_EQ(updated.failureText, texts::kTextNotUpdateMode);
    EXPECT_EQ(updated.exitStatus, ExitStatus::NoInstrument);
    updater.Close();
    EXPECT_EQ(normal.trace().find("PREP"), std::string::npos);
}

TEST_F(UpdaterTest, ResetAfterSuccessAndItsFailure)
{
    flow::UpdatePlan plan = Plan(2);
    plan.reset = true;
    {
        // The inner block destroys the updater, and with it the connection, before the simulator
        // is stopped and its trace is read.
        flow::Updater updater(sim.serial(), events);
        EXPECT_EQ(updater.Run(plan).exitStatus, ExitStatus::Success);
        EXPECT_EQ(events.From("done"), (std::vector<std::string>{"done 0", "stage reset", "finished success 0"}));
    }
    // The reboot command may still be on its way: the trace is complete once
    // the simulator has ended.
    sim.stop();
    // The instrument's side, in order: identification, the download, the
    // reboot last and once.
    std::vector<std::string> received;
    std::istringstream trace(sim.trace());
    for (std::string line; std::getline(trace, line);) {
        // Only the lines with "recv " count. The 5 is the length of that mark, so the command
        // alone is kept.
        if (const auto at = line.find("recv "); at != std::string::npos) {
            received.push_back(line.substr(at + 5));
        }
    }
    // Guards the fixed indexes and back() below, which would be undefined on an empty list.
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received[0], "STATUS:ERROR?");
    EXPECT_EQ(received[1], "*IDN?");
    EXPECT_EQ(received.back(), ":REBOOT:REBOOT:REBOOT");
    // Gives the index of the first command with the prefix, or the size of the list if there is
    // none. A missing write or dump command then fails one of the two order checks; a missing
    // reboot would pass them and is caught by the checks of back() and the count.
    const auto position = [&](const std::string &prefix) {
        return std::find_if(received.begin(), received.end(),
                            [&](const std::string &r) { return r.starts_with(prefix); }) -
               received.begin();
    };
    EXPECT_LT(position(":FLASHROM:DIRECTWRITE"), position(":DUMPBIN?"));
    EXPECT_LT(position(":DUMPBIN?"), position(":REBOOT"));
    EXPECT_EQ(std::count(received.begin(), received.end(), ":REBOOT:REBOOT:REBOOT"), 1);

    // The instrument hangs up once the read-back is out: the reboot command
    // cannot be sent, and the automatic run ends with a clear status.
    testsupport::SimInstrument hangingUp({"--hangup-after", ":DUMPBIN?"}, "SIMHANG");
    EventRecorder recorder;
    flow::Updater updater(hangingUp.serial(), recorder);
    const flow::UpdateResult result = updater.Run(plan);
    EXPECT_EQ(result.outcome, UpdateOutcome::ResetFailed);
    EXPECT_EQ(result.exitStatus, ExitStatus::UpdateFailed);
    EXPECT_EQ(result.failureText, texts::kTextIdentityCannotSend);
    // The download result stays 0 beside the failed outcome, so a caller can tell that the files
    // were written and only the reboot is missing.
    EXPECT_EQ(result.downloadResult, 0);
    EXPECT_EQ(updater.Connection(), -1);
    EXPECT_EQ(recorder.From("done"), (std::vector<std::string>{"done 0", "stage reset", "finished reset-failed 3"}));
}

TEST_F(UpdaterTest, ConfirmationAfterTheReboot)
{
    // The image carries its version where the instrument's boot loader reads it.
    WriteFile(folder / "pkg/Version.txt", "2.10\n");
    // ModelInfo.txt and firmware.bin are the ones that SetUp() left in "pkg"; only Version.txt is
    // new. The archive replaces the fixture's package under the same path.
    ASSERT_EQ(RunProgram({"tar", "--format=gnu", "-cf", firmware, "-C", folder / "pkg", "ModelInfo.txt", "firmware.bin",
                          "Version.txt"}),
              0);
    struct Case {
        const char *name;
        std::vector<std::string> simArgs;
        std::chrono::seconds within;
        UpdateOutcome outcome;
        ExitStatus status;
        const char *versionAfter;
        const char *text;
    } cases[] = {
        // A generous bound: it only has to come back at all.
        {"comes back with the new version",
         {},
         std::chrono::seconds(120),
         UpdateOutcome::Success,
         ExitStatus::Success,
         "2.10",
         "confirmed: 2.10 (version changed from 1.04)"},
        {"stays away",
         {"--reboot-time", "3600000"},
         std::chrono::seconds(2),
         UpdateOutcome::NotConfirmed,
         ExitStatus::NotConfirmed,
         "",
         "did not come back within 2 s"},
        {"another serial number comes back",
         {"--reboot-serial", "SIMSWAPPED"},
         std::chrono::seconds(2),
         UpdateOutcome::NotConfirmed,
         ExitStatus::NotConfirmed,
         "",
         "did not come back within 2 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SimInstrument instrument(c.simArgs, "SIMBACK");
        EventRecorder recorder;
        flow::UpdatePlan plan = Plan(2);
        plan.reset = true;
        // The confirmation needs this bound in addition to the reset. In
        // ResetAfterSuccessAndItsFailure it is not set, and the run finishes without a "stage
        // confirm".
        plan.confirmWithin = c.within;
        flow::Updater updater(instrument.serial(), recorder);
        const flow::UpdateResult result = updater.Run(plan);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.exitStatus, c.status);
        // The old version is expected in all three rounds, since it is known before the reboot.
        // The new one stays empty unless the same serial number returns; a different instrument in
        // its place counts like none.
        EXPECT_EQ(result.versionBefore, "1.04");
        EXPECT_EQ(result.versionAfter, c.versionAfter);
        EXPECT_EQ(texts::ConfirmationText(result), c.text);
        EXPECT_EQ(recorder.From("stage reset"),
                  (std::vector<std::string>{"stage reset", "stage confirm",
                                            "finished " + std::string(flow::to_string(c.outcome)) + " " +
                                                std::to_string(static_cast<int>(c.status))}));
        EXPECT_FALSE(recorder.wrongThread);
    }
}

TEST_F(UpdaterTest, ChosenFilesAreSavedAfterSuccessOnly)
{
    const std::string ini = folder / "saved.ini";
    // check1=0 and check2=1 select the firmware file alone, which is why the plan below has an
    // empty boot path.
    WriteFile(ini, "[Version]\nMaker=KESTRALE\n[CheckData]\ncheck1=0\ncheck2=1\n");
    settings::Settings s;
    ASSERT_EQ(s.Load(ini, program), settings::LoadResult::Loaded);
    // This changes the settings in memory only. The ini file on disk must still lack the path
    // after the failed run.
    s.StoreChosenPath(2, firmware);
    flow::UpdatePlan plan = flow::PlanFromSettings(s, program);
    EXPECT_EQ(plan.firmwareFile, firmware);
    EXPECT_EQ(plan.bootFile, "");
    // The plan holds a plain pointer to the settings, so they have to outlive every run that uses
    // the plan.
    EXPECT_EQ(plan.saveTo, &s);  // interactive
    EXPECT_EQ(plan.flashAddress, kFlashAddress);

    plan.firmwareFile = folder / "missing.firm";  // fails: nothing is saved
    {
        // The first updater ends with this block, so the second one does not meet its open
        // connection.
        flow::Updater updater(sim.serial(), events);
        EXPECT_EQ(updater.Run(plan).exitStatus, ExitStatus::UpdateFailed);
    }
    EXPECT_EQ(ReadFile(ini).find("FileName2"), std::string::npos);

    plan.firmwareFile = firmware;
    EventRecorder recorder;
    flow::Updater updater(sim.serial(), recorder);
    EXPECT_EQ(updater.Run(plan).exitStatus, ExitStatus::Success);
    // Saving comes after the download result and before the finish, so the final status already
    // covers it.
    EXPECT_EQ(recorder.From("done"), (std::vector<std::string>{"done 0", "stage save", "finished success 0"}));
    EXPECT_NE(ReadFile(ini).find("FileName2=" + firmware), std::string::npos);
}

// A stop requested at a moment of the run, from another thread as the
// command line's Ctrl+C does: what the stop point says will still be
// written is what reaches the flash, and no more.
TEST_F(UpdaterTest, StopPointSaysWhatIsStillWritten)
{
    // The first moment is met at the file count, after the package check and before a byte is
    // written. The other two are met inside the download, at a write or at the read-back.
    enum class At { BeforeDownloads, Write, ReadBack };
    struct Case {
        std::int32_t mask;
        At at;
        flow::FileKind during;  // the file whose write or read-back is met
        const char *said;
        UpdateOutcome outcome;
        bool bootWritten;
        bool firmwareWritten;
    };
    using flow::FileKind;
    // A file that has begun is completed, and the stop applies to what follows it. A stop during
    // the boot file therefore gives PartlyWritten when the firmware is selected too, but Success
    // when the boot file is alone or when the firmware is already being written.
    const Case cases[] = {
        {3, At::BeforeDownloads, FileKind::None, "the boot file and the firmware file will not be written",
         UpdateOutcome::Stopped, false, false},
        {1, At::Write, FileKind::Boot, "the boot file runs to its end; nothing follows it", UpdateOutcome::Success,
         true, false},
        {1, At::ReadBack, FileKind::Boot, "the boot file runs to its end; nothing follows it", UpdateOutcome::Success,
         true, false},
        {2, At::Write, FileKind::Firmware, "the firmware file runs to its end; nothing follows it",
         UpdateOutcome::Success, false, true},
        {2, At::ReadBack, FileKind::Firmware, "the firmware file runs to its end; nothing follows it",
         UpdateOutcome::Success, false, true},
        {3, At::Write, FileKind::Boot, "the boot file runs to its end; the firmware file will not be written",
         UpdateOutcome::PartlyWritten, true, false},
        {3, At::ReadBack, FileKind::Boot, "the boot file runs to its end; the firmware file will not be written",
         UpdateOutcome::PartlyWritten, true, false},
        {3, At::Write, FileKind::Firmware, "the firmware file runs to its end; nothing follows it",
         UpdateOutcome::Success, true, true},
        {3, At::ReadBack, FileKind::Firmware, "the firmware file runs to its end; nothing follows it",
         UpdateOutcome::Success, true, true},
    };
    const std::string package = ReadFile(firmware);
    const std::string bootImage = ReadFile(folder / "boot.raw");
    for (const Case &c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + ", moment " + std::to_string(static_cast<int>(c.at)) +
                     ", file " + std::to_string(static_cast<int>(c.during)));
        // The pointer difference is the row's index, so the serial numbers run from STOP0 to
        // STOP8. The folder is the one of the fixture's simulator, and the serial number picks the
        // right instrument in it.
        testsupport::SimInstrument instrument({}, "STOP" + std::to_string(&c - cases), sim.dir());
        struct Stopper : EventRecorder {
            const Case *c = nullptr;
            flow::Updater *updater = nullptr;
            std::stop_source source;
            std::optional<flow::StopPoint> point;
            void Stop()
            {
                // The package is written in two blocks, so the chosen moment can come more than
                // once. Only the first one counts, and the recorded point is not replaced later.
                if (point) {
                    return;
                }
                // As the command line's main thread asks: after its request.
                std::thread([this] {
                    source.request_stop();
                    point = updater->StopPointNow();
                }).join();
            }
            void OnFileCount(std::int32_t files) override
            {
                // The base class is called first, so the event is recorded before the stop and
                // From() works as with a plain recorder.
                EventRecorder::OnFileCount(files);
                if (c->at == At::BeforeDownloads) {
                    Stop();
                }
            }
            void OnProgress(const flow::ProgressEvent &event) override
            {
                EventRecorder::OnProgress(event);
                const std::uint32_t code = c->at == At::Write ? PROGRESS_WRITE : PROGRESS_READ;
                if (c->at != At::BeforeDownloads && event.file == c->during && event.code == code) {
                    Stop();
                }
            }
        } stopper;
        stopper.c = &c;
        flow::Updater updater(instrument.serial(), stopper);
        // The updater takes the recorder in its constructor and the recorder needs the updater, so
        // this pointer can only be set in between, before Run() delivers its first event.
        stopper.updater = &updater;
        const flow::UpdateResult result = updater.Run(Plan(c.mask), stopper.source.get_token());
        // Without a recorded point the dereferences below would be undefined, so a moment that was
        // not met ends the test here.
        ASSERT_TRUE(stopper.point.has_value());
        EXPECT_EQ(texts::StopPointText(*stopper.point), c.said);
        EXPECT_EQ(stopper.point->writing, c.at != At::BeforeDownloads);
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == UpdateOutcome::Stopped) {
            EXPECT_EQ(result.exitStatus, ExitStatus::UpdateFailed);
            EXPECT_EQ(stopper.From("kind 0"), (std::vector<std::string>{"kind 0", "finished stopped 3"}));
        }
        if (c.outcome == UpdateOutcome::PartlyWritten) {
            // Not "stopped": the instrument holds a new boot file and its
            // old firmware.
            EXPECT_EQ(result.exitStatus, ExitStatus::UpdateFailed);
            EXPECT_EQ(result.written, std::vector<FileKind>{FileKind::Boot});
            EXPECT_EQ(result.notWritten, std::vector<FileKind>{FileKind::Firmware});
            EXPECT_EQ(stopper.From("kind 0"), (std::vector<std::string>{"kind 0", "finished partly-written 3"}));
            EXPECT_EQ(texts::WrittenText(result), "the boot file was written and verified; the firmware file was "
                                                  "not written (stopped); update it again");
        }
        updater.Close();
        // Comparing the match with the expected flag checks both directions: a file that should be
        // there is complete, and one that should not be there does not match.
        EXPECT_EQ(Flash(instrument, 0, bootImage.size()) == bootImage, c.bootWritten);
        EXPECT_EQ(Flash(instrument, kFlashAddress, package.size()) == package, c.firmwareWritten);
        // A mismatch alone would also hold for a half-written area, so the first bytes must still
        // be 0xFF as well.
        if (!c.bootWritten) {
            EXPECT_EQ(Flash(instrument, 0, 16), std::string(16, '\xFF'));
        }
        if (!c.firmwareWritten) {
            EXPECT_EQ(Flash(instrument, kFlashAddress, 16), std::string(16, '\xFF'));
        }
    }
}

TEST_F(UpdaterTest, TwoInstrumentsSideBySide)
{
    // Each flow holds its own identity and connection: two instruments of
    // different models, one of which refuses the firmware package.
    testsupport::SimInstrument other({"--model", "KX999"}, "SIMOTHER", sim.dir());
    // Each recorder and result is written by one thread and read by the test after the joins, so
    // no lock is needed.
    EventRecorder first;
    EventRecorder second;
    flow::UpdateResult firstResult;
    flow::UpdateResult secondResult;
    std::thread a([&] {
        // The recorder was made on the main thread but its events are due on this one. wrongThread
        // is judged against this value, so it is set before the updater starts.
        first.caller = std::this_thread::get_id();
        flow::Updater updater(sim.serial(), first);
        firstResult = updater.Run(Plan(2));
    });
    std::thread b([&] {
        second.caller = std::this_thread::get_id();
        flow::Updater updater(other.serial(), second);
        secondResult = updater.Run(Plan(2));
    });
    a.join();
    b.join();
    EXPECT_EQ(firstResult.exitStatus, ExitStatus::Success);
    EXPECT_EQ(secondResult.exitStatus, ExitStatus::WrongModel);
    EXPECT_EQ(secondResult.models.instrument, "KX999");
    EXPECT_FALSE(first.wrongThread);
    EXPECT_FALSE(second.wrongThread);
    const std::string package = ReadFile(firmware);
    EXPECT_TRUE(Flash(kFlashAddress, package.size()) == package);
    EXPECT_EQ(Flash(other, kFlashAddress, 16), std::string(16, '\xFF'));
}

TEST(JobProgress, ImageExtentOfBinaryRecords)
{
    TempFolder folder;
    // S1 at 0x0010 with 4 data bytes, S3 at 0x00002000 with 2: the extent is
    // 0x2002; S9 and a header carry no data.
    const std::string records =
        std::string("\x00\x03\x00\x00\xFC", 5) + std::string("\x01\x07\x00\x10\x01\x02\x03\x04\x00", 9) +
        std::string("\x03\x07\x00\x00\x20\x00\xAA\xBB\x00", 9) + std::string("\x09\x03\x01\x00\x00", 5);
    // The extent is the highest end address, not the sum of the data. The count covers address,
    // data and checksum: S1 has 7 - 2 - 1 = 4 data bytes and ends at 0x14, S3 has 7 - 4 - 1 = 2
    // and ends at 0x2002. The strings are built with explicit lengths because the records contain
    // zero bytes.
    WriteFile(folder / "image.bin", records);
    EXPECT_EQ(flow::ImageExtentOfFile((folder / "image.bin").c_str()), 0x2002u);
    // Without data records, or without a file: the whole image.
    WriteFile(folder / "empty.bin", std::string("\x09\x03\x01\x00\x00", 5));
    EXPECT_EQ(flow::ImageExtentOfFile((folder / "empty.bin").c_str()), 0x100000u);
    EXPECT_EQ(flow::ImageExtentOfFile((folder / "none.bin").c_str()), 0x100000u);
    // Past the image: cut to it.
    WriteFile(folder / "far.bin", std::string("\x03\x06\x00\x20\x00\x00\x01\x00", 8));
    // The record has a count of 6, so 6 - 4 - 1 = 1 data byte at 0x00200000. Its end, 0x200001,
    // lies beyond the image size of 0x100000, which is returned instead.
    EXPECT_EQ(flow::ImageExtentOfFile((folder / "far.bin").c_str()), 0x100000u);
}

}  // namespace
