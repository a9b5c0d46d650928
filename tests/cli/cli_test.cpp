// tidewell-cli as a user runs it: a separate process against simulated
// instruments in a private simulator folder, its exit status, its output and
// the instruments' flash afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_program.h"
#include "damaged_packages.h"
#include "flow/identification.h"
#include "history/file_digest.h"
#include "json_lines.h"
#include "link/meterio.h"
#include "logind_mock.h"
#include "run_program.h"
#include "scoped_environment.h"
#include "sim_process.h"
#include "special_paths.h"
#include "temp_folder.h"
#include "terminal_program.h"
#include "tests/romfeed/image/record_builder.h"
#include "tests/support/sample_bytes.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOutcome;
using testsupport::RunChild;
using testsupport::SimInstrument;
using testsupport::TempFolder;

// The same address as in the text of WriteSettings; a change to one needs the other, or
// HoldsFirmware looks in the wrong place.
constexpr std::uint32_t kFirmwareAddress = 0xC0000;
// The boot image's 800 bytes run from 0x1000 to 0x1320, far below the firmware at 0xC0000, so a
// test that sends both can look for each on its own.
constexpr std::uint32_t kBootAddress = 0x1000;

// Written out here as numbers, apart from the program's own definitions, so that a changed exit
// status fails the tests: scripts rely on these values.
enum Status { kSuccess = 0, kWrongModel = 1, kUsage = 2, kFailed = 3, kNoInstrument = 4, kNotConfirmed = 5 };

// Takes the words by value and puts the program's path in front of its own copy, leaving the
// caller's list as it was.
std::vector<std::string> Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), TIDEWELL_CLI_PATH);
    return args;
}

// A tar archive with one "ModelInfo.txt" entry naming model.
std::string PackageFor(const std::string &model)
{
    // A tar header is one block of 512 bytes. Each replace below puts in as many characters as it
    // takes out, so the length and the offsets of the later fields stay put.
    std::string header(512, '\0');
    header.replace(0, 13, "ModelInfo.txt");
    const std::string content = model + "\n";
    char size[12];
    // The size field holds eleven octal digits, and the twelfth byte of the buffer takes the NUL.
    // For "KX740\n", six bytes long, it reads "00000000006".
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(content.size()));
    header.replace(124, 11, size);
    // Type '0' marks a regular file, and "ustar" below is the magic word of the POSIX header
    // format.
    header[156] = '0';
    header.replace(257, 5, "ustar");
    std::string data = content;
    // The content is padded to a full block because tar stores data in units of 512 bytes. With
    // the header and the two zero blocks that end an archive, the package is 2048 bytes long.
    data.resize(512, '\0');
    std::string archive = header + data + std::string(1024, '\0');
    // Comes last, since the checksum is taken over the header's other fields and a later change to
    // one of them would make it wrong.
    testsupport::FixTarChecksum(archive, 0);
    return archive;
}

// Each test has a private folder for its instruments, history, firmware and settings. The child
// processes find them through environment variables inherited from this process. A test plugs
// instruments in, runs the command line, reads its exit status and output, and then looks into the
// flash.
class CliTest : public testing::Test {
protected:
    // The variables are set anew for each test, so none sees the instruments or the history of the
    // test before it. The firmware's 70000 bytes are no multiple of the write size 16384; the last
    // block is a short one of 4464 bytes.
    void SetUp() override
    {
        simDir_ = folder_.path() / "sim";
        std::filesystem::create_directories(simDir_);
        ::setenv("METERIO_SIM_DIR", simDir_.c_str(), 1);
        ::setenv("METERIO_TRANSPORTS", "sim", 1);
        ::setenv("TIDEWELL_HISTORY", (folder_ / "history.sqlite").c_str(), 1);
        firmware_ = testsupport::SampleText(70000, 1);
        firmwarePath_ = folder_ / "kx740.firm";
        testsupport::WriteFile(firmwarePath_, firmware_);
        settingsPath_ = folder_ / "line.ini";
        WriteSettings(firmwarePath_);
    }

    // Rewrites the whole file, so a loop can call it for each case. check1 selects the boot file
    // and check2 the firmware file, and num limits how many entries count. The defaults choose the
    // firmware alone, which is why "boot.bin" need not exist.
    void WriteSettings(const std::string &firmwarePath, const std::string &num = "2", const std::string &check1 = "0",
                       const std::string &check2 = "1", const std::string &bootPath = "boot.bin")
    {
        testsupport::WriteFile(settingsPath_,
                               "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                               "[Title]\nLabel=Firmware Update tool\nModel=KX740\n"
                               "[TargetNum]\nNum=" +
                                   num +
                                   "\n[mode]\nType=1\n"
                                   "[EndLabel]\nSuccess=Update has completed successfully.\nError=Update has failed.\n"
                                   "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                                   "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=16384\n"
                                   "[SourceName]\nFileName1=" +
                                   bootPath + "\nFileName2=" + firmwarePath +
                                   "\n[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=" + check1 +
                                   "\ncheck2=" + check2 + "\n");
    }

    // A binary S-record boot image of four data records at kBootAddress.
    std::string WriteBootImage(const std::string &name)
    {
        namespace srec = romfeed::image::test;
        srec::Bytes image;
        // Cleared because a test may write several images. Each call builds the same data, so
        // FlashHoldsBoot fits whichever image was sent and cannot tell two of them apart.
        bootData_.clear();
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::string part = testsupport::SampleText(200, 10 + i);
            bootData_ += part;
            // The records follow one another without a gap, at 0x1000, 0x10C8, 0x1190 and 0x1258.
            // The data therefore lies in the flash as one run of 800 bytes, which FlashHoldsBoot
            // compares in one piece.
            srec::Append(image, srec::S2(kBootAddress + i * 200, srec::Bytes(part.begin(), part.end())));
        }
        // An S5 record states how many data records came before it, so the 4 has to follow the
        // loop's count. The S9 record ends the image.
        srec::Append(image, srec::S5(4));
        srec::Append(image, srec::S9(0x100));
        const std::string path = folder_ / name;
        testsupport::WriteFile(path, std::string(image.begin(), image.end()));
        return path;
    }

    // The boot image's data is at its address in the flash (sim stopped).
    bool FlashHoldsBoot(SimInstrument &sim) const
    {
        const auto flash = sim.flash();
        // The length is tested first and cuts the expression short, so a flash too small for the
        // data is never read past its end.
        return flash.size() >= kBootAddress + bootData_.size() &&
               std::string(flash.begin() + kBootAddress,
                           flash.begin() + kBootAddress + static_cast<long>(bootData_.size())) == bootData_;
    }

    // The extra words are options of the simulator, such as a fault or a slow link. The returned
    // reference stays good when more instruments are plugged in, as the vector moves pointers
    // only, but it ends with sims_.clear().
    SimInstrument &Plug(const std::string &serial, std::vector<std::string> extra = {})
    {
        sims_.push_back(std::make_unique<SimInstrument>(std::move(extra), serial, simDir_));
        return *sims_.back();
    }

    // The firmware is at its address in the instrument's flash (stops it).
    ::testing::AssertionResult HoldsFirmware(SimInstrument &sim)
    {
        // The flash is looked at after the stop, so the instrument can take no further command.
        // Tests call this last, or when they are done with the instrument.
        sim.stop();
        const auto flash = sim.flash();
        // Without this check a flash that is too small would make the range below run past its
        // end. The firmware needs 786432 + 70000 = 856432 bytes.
        if (flash.size() < kFirmwareAddress + firmware_.size()) {
            return ::testing::AssertionFailure() << sim.serial() << ": flash of " << flash.size() << " bytes";
        }
        const std::string written(flash.begin() + kFirmwareAddress,
                                  flash.begin() + kFirmwareAddress + static_cast<long>(firmware_.size()));
        if (written != firmware_) {
            return ::testing::AssertionFailure() << sim.serial() << ": the firmware is not in flash";
        }
        return ::testing::AssertionSuccess();
    }

    // Output that is not JSON lines is reported as a failure, but the test goes on with an empty
    // list. That is why callers assert the number of lines before they use front() or back().
    static std::vector<nlohmann::json> JsonLines(const ChildOutcome &outcome)
    {
        const auto lines = testsupport::ParseJsonLines(outcome.out);
        EXPECT_TRUE(lines.has_value()) << "not JSON lines:\n" << outcome.out;
        return lines.value_or(std::vector<nlohmann::json>{});
    }

    // Picks the lines of one kind, in the order they were printed; an empty serial number means
    // those of any instrument.
    static std::vector<nlohmann::json> Events(const std::vector<nlohmann::json> &lines, const std::string &event,
                                              const std::string &serial = "")
    {
        std::vector<nlohmann::json> found;
        for (const auto &line : lines) {
            // The serial number is looked at last: lines without one, such as the summary, would
            // make at() throw if they were asked for it.
            if (line.at("event") == event && (serial.empty() || line.at("serial") == serial)) {
                found.push_back(line);
            }
        }
        return found;
    }

    TempFolder folder_;
    std::filesystem::path simDir_;
    std::string firmware_;
    std::string firmwarePath_;
    std::string settingsPath_;
    std::string bootData_;
    // Declared after folder_, so the instruments are destroyed before the folder that holds their
    // files.
    std::vector<std::unique_ptr<SimInstrument>> sims_;
};

TEST_F(CliTest, UsageErrorsEndWithStatusTwo)
{
    // No instrument is plugged in for this test. A status of 2 rather than 4 therefore shows that
    // the words were refused before the lack of an instrument could be the answer. Empty serial
    // numbers are in the list because they must not pass for "no serial number given".
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--bogus"},
        {"list", "extra"},
        {"update"},
        {"update", "--all", "--serial", "A"},
        {"update", "--all", "--jobs", "0"},
        {"update", "--all", "--jobs", "x"},
        {"update", "--all", "--wait", "-1"},
        {"update", "--all", "--settings"},
        {"update", "--all", "--yes", "--settings", "missing.ini"},
        {"update", "--all", "--yes", "--firm", "no-such-file"},
        {"update", "--serial", "", "--yes"},
        {"check", "--serial=", "file"},
        {"download-file", "--serial", "", "file", "0", "16"},
        {"check"},
        {"download-file", "file"},
        {"download-file", "file", "nowhere", "16"},
        {"download-file", "file", "0", "0"},
        {"flash-write"},
        {"help", "frobnicate"},
    };
    for (const auto &args : cases) {
        const ChildOutcome outcome = RunChild(Cli(args));
        std::string line;
        for (const auto &arg : args) {
            line += arg + " ";
        }
        EXPECT_EQ(outcome.status, kUsage) << line << "\n" << outcome.err;
        EXPECT_FALSE(outcome.err.empty()) << line;
        // Nothing goes to standard output without --json, so a script that reads it gets no
        // half-finished answer.
        EXPECT_TRUE(outcome.out.empty()) << line << outcome.out;
    }
}

TEST_F(CliTest, EveryCommandHasHelp)
{
    for (const std::string command :
         {"list", "check", "update", "download-file", "download-file-ex", "download-fpga-file", "flash-write"}) {
        const ChildOutcome outcome = RunChild(Cli({command, "--help"}));
        EXPECT_EQ(outcome.status, kSuccess) << command;
        // rfind with position 0 looks at the start of the text only, so this asks whether the help
        // begins with these words. The same form is used for prefixes in the tests below.
        EXPECT_EQ(outcome.out.rfind("Usage: tidewell-cli " + command, 0), 0u) << outcome.out;
    }
    const ChildOutcome overview = RunChild(Cli({"--help"}));
    EXPECT_EQ(overview.status, kSuccess);
    EXPECT_NE(overview.out.find("Exit status"), std::string::npos);
}

TEST_F(CliTest, NoInstrumentEndsWithStatusFourAtOnce)
{
    // None of the runs has --wait, which is what lets them end at once. The files and the settings
    // are good, so the missing instrument is the one reason left.
    const std::vector<std::vector<std::string>> cases = {
        {"list"},
        {"update", "--all", "--yes", "--settings", settingsPath_},
        {"update", "--serial", "NOSUCH", "--yes", "--settings", settingsPath_},
        {"check", firmwarePath_},
        {"download-file", firmwarePath_, "0xC0000", "4096"},
    };
    for (const auto &args : cases) {
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, kNoInstrument) << args[0] << "\n" << outcome.err;
        EXPECT_FALSE(outcome.err.empty()) << args[0];
    }
    // One there, but not in update mode.
    Plug("NORMAL1", {"--normal-mode"});
    const ChildOutcome outcome = RunChild(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    // An instrument that cannot be updated counts like none at all, but the message names it, so
    // that the user knows what to switch over.
    EXPECT_EQ(outcome.status, kNoInstrument) << outcome.err;
    EXPECT_NE(outcome.err.find("NORMAL1 is not in update mode"), std::string::npos) << outcome.err;
}

TEST_F(CliTest, ListShowsEachInstrument)
{
    Plug("LIST01", {"--maker", "ACME", "--model", "QX9", "--boot-version", "2.10"});
    Plug("LIST02", {"--normal-mode"});

    const ChildOutcome json = RunChild(Cli({"list", "--json"}));
    ASSERT_EQ(json.status, kSuccess) << json.err;
    const auto lines = JsonLines(json);
    ASSERT_EQ(lines.size(), 2u);
    // Kept by serial number because the test does not count on an order of the two instruments.
    // With two lines asserted above, a serial number listed twice would show as a missing key in
    // at().
    std::map<std::string, nlohmann::json> bySerial;
    for (const auto &line : lines) {
        EXPECT_EQ(line.at("event").get<std::string>(), "instrument");
        bySerial[line.at("serial").get<std::string>()] = line;
    }
    const nlohmann::json &first = bySerial.at("LIST01");
    EXPECT_EQ(first.at("transport").get<std::string>(), "sim");
    EXPECT_EQ(first.at("maker").get<std::string>(), "ACME");
    EXPECT_EQ(first.at("model").get<std::string>(), "QX9");
    EXPECT_EQ(first.at("boot_version").get<std::string>(), "2.10");
    EXPECT_TRUE(first.at("update_mode").get<bool>());
    EXPECT_EQ(first.at("resource").get<std::string>(), "SIM0::LIST01::INSTR");
    EXPECT_FALSE(bySerial.at("LIST02").at("update_mode").get<bool>());

    const ChildOutcome text = RunChild(Cli({"list"}));
    ASSERT_EQ(text.status, kSuccess);
    EXPECT_NE(text.out.find("SERIAL"), std::string::npos);
    EXPECT_NE(text.out.find("RESOURCE"), std::string::npos);
    // The serial number and the transport stand next to each other in one row of the table, with
    // two spaces between the columns.
    EXPECT_NE(text.out.find("LIST01  sim"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("SIM0::LIST02::INSTR"), std::string::npos) << text.out;
}

TEST_F(CliTest, SerialOptionAlsoTakesResourceNames)
{
    Plug("NAME01");
    Plug("NAME02");
    // A name that is well formed but fits no instrument gives status 4. The malformed names
    // further down give status 2.
    const struct {
        std::vector<std::string> names;
        int status;
        std::vector<std::string> checked;
    } cases[] = {
        {{"SIM0::NAME01::INSTR"}, kSuccess, {"NAME01"}},
        {{"sim::NAME02"}, kSuccess, {"NAME02"}},
        {{"NAME01", "SIM0::NAME01::INSTR"}, kSuccess, {"NAME01"}},  // one instrument, named twice
        {{"SIM0::name01::INSTR"}, kNoInstrument, {}},               // serial numbers are exact
        {{"SIM1::NAME01::INSTR"}, kNoInstrument, {}},
        {{"USB0::0x1D6B::0x0104::NAME01::INSTR"}, kNoInstrument, {}},  // a simulated one has no USB ids
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"check", "--json", "--settings", settingsPath_};
        for (const auto &name : c.names) {
            // One --serial for each name, since an option takes a single value per occurrence.
            args.insert(args.end(), {"--serial", name});
        }
        args.push_back(firmwarePath_);
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, c.status) << c.names.back() << "\n" << outcome.err;
        std::vector<std::string> checked;
        for (const auto &line : Events(JsonLines(outcome), "check")) {
            checked.push_back(line.at("serial").get<std::string>());
            // value() gives "" when the key is missing, so a line without a resource name fails
            // the comparison instead of throwing.
            EXPECT_EQ(line.value("resource", ""), "SIM0::" + checked.back() + "::INSTR");
        }
        // Compares the whole list, so that an instrument named by its serial number and by its
        // resource name must turn up once, not twice.
        EXPECT_EQ(checked, c.checked) << c.names.back();
    }

    // A malformed name is refused before anything is looked for.
    const std::vector<std::vector<std::string>> malformed = {
        {"update", "--serial", "USB0::1D6B::0x0104::NAME01::INSTR", "--yes", "--settings", settingsPath_},
        {"check", "--serial=SIM0::", firmwarePath_},
        {"download-file", "--serial", "USB0::0x1D6B::0x0104::NAME01::RAW", firmwarePath_, "0xC0000", "4096"},
    };
    // The three names lack the 0x of the first USB number, lack the serial number, and end in RAW
    // where INSTR belongs. The instruments plugged in above are still there, but the status is
    // that of a usage error.
    for (const auto &args : malformed) {
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, kUsage) << args[0] << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find("is not a resource name"), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

TEST_F(CliTest, ListWatchFollowsPluggingAndUnplugging)
{
    // Started before the instrument so that its arrival is a change the watch has to notice, not
    // part of what it finds at first.
    testsupport::ChildProgram watch(Cli({"list", "--watch", "--json"}));
    // Nothing there yet: the first line comes with the first instrument.
    auto &sim = Plug("WATCH01");
    // The test waits for each line before the next step. If the instrument stopped at once, the
    // watch might never have seen it and neither line would come.
    ASSERT_TRUE(watch.WaitForOutputText("\"arrived\"", 30s)) << watch.err();
    sim.stop();
    ASSERT_TRUE(watch.WaitForOutputText("\"removed\"", 30s)) << watch.out();
    watch.Signal(SIGINT);
    const ChildOutcome outcome = watch.Finish(30s);
    // Ctrl+C is the normal way to end a watch, so it exits with status 0. An update that is
    // interrupted before writing ends by the signal instead.
    EXPECT_EQ(outcome.status, kSuccess);
    const auto lines = JsonLines(outcome);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("serial").get<std::string>(), "WATCH01");
    EXPECT_TRUE(lines[0].at("update_mode").get<bool>());
    EXPECT_EQ(lines[1].at("event").get<std::string>(), "removed");
}

TEST_F(CliTest, CheckTellsWhichFilesFitWithoutWriting)
{
    auto &sim = Plug("CHECK01");
    const std::string fits = folder_ / "fits.tar";
    const std::string other = folder_ / "other.tar";
    testsupport::WriteFile(fits, PackageFor("KX740"));
    testsupport::WriteFile(other, PackageFor("ZZ100"));

    // Both files fit, so the status is 0; fits.tar names the same model as the instrument.
    const ChildOutcome good = RunChild(Cli({"check", "--json", "--settings", settingsPath_, fits, firmwarePath_}));
    EXPECT_EQ(good.status, kSuccess) << good.err;
    const auto lines = JsonLines(good);
    const auto checks = Events(lines, "check");
    ASSERT_EQ(checks.size(), 2u);
    for (const auto &check : checks) {
        EXPECT_TRUE(check.at("fits").get<bool>()) << check.at("file").get<std::string>();
        EXPECT_EQ(check.at("package_model").get<std::string>(), "KX740");
    }

    const ChildOutcome bad = RunChild(Cli({"check", "--serial", "CHECK01", fits, other}));
    // One file that does not fit is enough for status 1, even though fits.tar was checked in the
    // same run and is good.
    EXPECT_EQ(bad.status, kWrongModel) << bad.err;
    EXPECT_NE(bad.out.find("made for another model"), std::string::npos) << bad.out;

    // Nothing but queries reached the instrument.
    const std::string trace = sim.trace();
    // DIRECTWRITE stands in the trace once a write command has reached the instrument. The tests
    // below use its absence as proof that nothing was written.
    EXPECT_EQ(trace.find("DIRECTWRITE"), std::string::npos) << trace;
}

TEST_F(CliTest, FourInstrumentsAtOnceOneFailingByFault)
{
    auto &a = Plug("RACK01");
    auto &b = Plug("RACK02");
    // The fault is in what the instrument sends back, so the write goes through and the comparison
    // afterwards fails.
    auto &c = Plug("RACK03", {"--corrupt-readback", "100"});
    auto &d = Plug("RACK04");

    const ChildOutcome outcome = RunChild(Cli({"update", "--all", "--json", "--yes", "--settings", settingsPath_}));
    // One failure decides the exit status of the whole run, although the other three instruments
    // succeed.
    EXPECT_EQ(outcome.status, kFailed) << outcome.err;
    const auto lines = JsonLines(outcome);
    ASSERT_FALSE(lines.empty());

    for (const std::string serial : {"RACK01", "RACK02", "RACK03", "RACK04"}) {
        // Four updates write to one output at the same time. Exactly one start and one result for
        // each serial number shows that their lines are neither lost nor credited to the wrong
        // instrument.
        EXPECT_EQ(Events(lines, "start", serial).size(), 1u) << serial;
        EXPECT_FALSE(Events(lines, "stage", serial).empty()) << serial;
        const auto results = Events(lines, "result", serial);
        ASSERT_EQ(results.size(), 1u) << serial;
        const nlohmann::json &result = results.front();
        if (serial == "RACK03") {
            EXPECT_EQ(result.at("code").get<int>(), -17);
            EXPECT_EQ(result.at("name").get<std::string>(), "ROMFEED_VERIFY");
            EXPECT_EQ(result.at("exit_status").get<int>(), kFailed);
            // The library's message reached this instrument's output only.
            const auto messages = Events(lines, "message", serial);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages.front().at("caption").get<std::string>(), "romfeed");
            EXPECT_FALSE(messages.front().at("text").get<std::string>().empty());
        } else {
            EXPECT_EQ(result.at("code").get<int>(), 0);
            EXPECT_EQ(result.at("name").get<std::string>(), "ROMFEED_OK");
            EXPECT_EQ(result.at("exit_status").get<int>(), kSuccess);
            EXPECT_TRUE(Events(lines, "message", serial).empty()) << serial;
            const auto progress = Events(lines, "progress", serial);
            ASSERT_FALSE(progress.empty()) << serial;
            // Compared for equality on purpose: the last progress line has to say exactly 1, not a
            // fraction just below it.
            EXPECT_EQ(progress.back().at("fraction").get<double>(), 1.0);
            // Every byte written was read back.
            EXPECT_GT(progress.back().at("written").get<std::uint64_t>(), 0u);
            EXPECT_EQ(progress.back().at("written").get<std::uint64_t>(),
                      progress.back().at("verified").get<std::uint64_t>());
        }
    }
    // Every line about an instrument carries its own resource name.
    for (const auto &line : lines) {
        // The summary speaks for the whole run and has no serial number, so it is passed over
        // here.
        if (line.contains("serial")) {
            EXPECT_EQ(line.value("resource", ""), "SIM0::" + line.at("serial").get<std::string>() + "::INSTR")
                << line.dump();
        }
    }
    // The summary has to be the very last line, because a reader of the stream takes it as the end
    // of the run.
    const nlohmann::json &summary = lines.back();
    EXPECT_EQ(summary.at("event").get<std::string>(), "summary");
    EXPECT_EQ(summary.at("instruments").get<int>(), 4);
    EXPECT_EQ(summary.at("succeeded").get<int>(), 3);
    EXPECT_EQ(summary.at("failed").get<int>(), 1);
    EXPECT_EQ(summary.at("exit_status").get<int>(), kFailed);

    EXPECT_TRUE(HoldsFirmware(a));
    EXPECT_TRUE(HoldsFirmware(b));
    EXPECT_TRUE(HoldsFirmware(d));
    // The failing one was written too, but its read-back did not match.
    c.stop();
}

// What a terminal `columns` wide shows after receiving text: its rows from
// the first, for the controls the command line writes (carriage return,
// line feed, cursor up, erase line, erase below). A character written past
// the last column goes to the next row, as terminals wrap. Sequences it
// does not know are kept in unknown.
struct Screen {
    std::vector<std::string> rows{""};
    // Kept rather than ignored: a test asserts that this is empty, so a new control sequence in
    // the program fails there until Show learns it.
    std::vector<std::string> unknown;
};

// Walks through the text with a cursor of row and column and applies each control to the rows so
// far. Each byte counts as one column, so the result holds for ASCII text. What is returned is the
// last state of the screen; lines that were overwritten are gone.
Screen Show(const std::string &text, std::size_t columns)
{
    Screen screen;
    std::size_t row = 0;
    std::size_t column = 0;
    // Rows are added when the cursor first reaches them. This keeps screen.rows[row] valid
    // wherever a character or an erase is applied.
    const auto ensureRow = [&] {
        if (screen.rows.size() <= row) {
            screen.rows.resize(row + 1);
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
            ensureRow();
        } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // Skips the digits and semicolons to find the letter that ends the sequence. In
            // "\x1b[3A" that is the 'A', with "3" as the parameter. A text that stops inside a
            // sequence is noted as unknown and ends the walk.
            const std::size_t final = text.find_first_not_of("0123456789;", i + 2);
            if (final == std::string::npos) {
                screen.unknown.push_back(text.substr(i));
                break;
            }
            const std::string sequence = text.substr(i, final + 1 - i);
            const std::string parameter = text.substr(i + 2, final - i - 2);
            // A cursor movement without a number means one step, so a missing parameter is not 0.
            const std::size_t count = parameter.empty() ? 1 : std::stoul(parameter);
            if (text[final] == 'A') {
                // Stops at the first row, as a terminal does at its top edge. The numbers are
                // unsigned, so a plain subtraction would wrap round to a huge row.
                row -= std::min(row, count);
            } else if (sequence == "\x1b[2K") {
                screen.rows[row].clear();
            } else if (sequence == "\x1b[J") {
                // Erases from the cursor on: the current row is cut at the cursor's column, and
                // the rows below it are dropped. What stands to the left of the cursor remains.
                screen.rows[row].resize(std::min(screen.rows[row].size(), column));
                screen.rows.resize(row + 1);
            } else {
                screen.unknown.push_back(sequence);
            }
            // The loop's own step then moves on to the character after the sequence.
            i = final;
        } else {
            // The wrap comes with the next character, not when the last column is filled. A line
            // of exactly the full width therefore leaves the cursor in its row, and a line feed
            // after it adds no empty row.
            if (column == columns) {
                ++row;
                column = 0;
                ensureRow();
            }
            std::string &line = screen.rows[row];
            // After an erased line the cursor may stand to the right of the row's end; the gap is
            // filled with spaces so that the character lands in its own column.
            if (line.size() <= column) {
                line.resize(column + 1, ' ');
            }
            line[column++] = c;
        }
    }
    return screen;
}

TEST_F(CliTest, JobsCapAndPlainOutput)
{
    auto &a = Plug("CAP01");
    auto &b = Plug("CAP02");
    const ChildOutcome outcome = RunChild(
        Cli({"update", "--serial", "CAP01", "--serial", "CAP02", "--jobs", "1", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err;
    // Not a terminal: plain lines, then the summary table on standard output.
    EXPECT_NE(outcome.err.find("CAP01: done"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("CAP02: done"), std::string::npos) << outcome.err;
    // Standard error is a pipe here, so no cursor controls may be mixed into the lines.
    EXPECT_EQ(outcome.err.find("\x1b["), std::string::npos);
    EXPECT_NE(outcome.out.find("SERIAL"), std::string::npos) << outcome.out;
    // One at a time: the second starts after the first has its result.
    EXPECT_LT(outcome.err.find("CAP01: done"), outcome.err.find("CAP02: start")) << outcome.err;
    EXPECT_TRUE(HoldsFirmware(a));
    EXPECT_TRUE(HoldsFirmware(b));
}

TEST_F(CliTest, TerminalLinesAreRedrawnInPlaceCutToTheWidthThenSummarized)
{
    const std::vector<std::string> serials = {"TTY01", "TTY02", "TTY03"};
    Plug(serials[0]);
    Plug(serials[1]);
    Plug(serials[2], {"--corrupt-readback", "100"});
    // Narrower than an instrument's line (serial, stage, percent, rate), wide
    // enough for the summary table.
    constexpr unsigned short kColumns = 62;
    // The program is given a terminal 62 columns wide and 24 rows high, so it redraws its lines in
    // place. Show has to use the same width, or it would wrap the text in other places than the
    // program expects.
    const testsupport::TerminalOutcome outcome =
        testsupport::RunOnTerminal(Cli({"update", "--all", "--yes", "--settings", settingsPath_}), kColumns, 24);
    EXPECT_EQ(outcome.status, kFailed) << outcome.text;
    // Redrawn by going back over its three lines.
    EXPECT_NE(outcome.text.find("\x1b[3A\r\x1b[J"), std::string::npos) << outcome.text;

    const Screen screen = Show(outcome.text, kColumns);
    // front() is reached only when the check fails, and then the list has an element.
    EXPECT_TRUE(screen.unknown.empty()) << screen.unknown.front();
    std::string shown;
    for (const auto &row : screen.rows) {
        shown += row + "\n";
    }
    // The summary table at the end, after the instruments' lines.
    const auto header = std::find_if(screen.rows.begin(), screen.rows.end(),
                                     [](const std::string &row) { return row.rfind("SERIAL  RESULT  CODE", 0) == 0; });
    // The table needs its header and one row for each instrument. If the header was not found the
    // difference is 0, and the test ends here instead of reading past the rows.
    ASSERT_GT(screen.rows.end() - header, static_cast<long>(serials.size())) << shown;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        const std::string expected =
            serials[i] + "  " + (serials[i] == "TTY03" ? " failed  ROMFEED_VERIFY (-17)" : " ok      ROMFEED_OK (0)");
        EXPECT_EQ(header[1 + static_cast<long>(i)].rfind(expected, 0), 0u) << shown;
    }
    // Above it each instrument's line once: redrawn in place, never wrapped
    // (a wrapped line leaves a stale copy behind when it is redrawn).
    std::vector<std::string> lines;
    for (auto row = screen.rows.begin(); row != header; ++row) {
        // A row belongs to an instrument when it begins with a serial number and two spaces. Since
        // the search stops at the header, the table's own rows, which begin in the same way, are
        // not counted.
        if (std::any_of(serials.begin(), serials.end(),
                        [&](const std::string &serial) { return row->rfind(serial + "  ", 0) == 0; })) {
            lines.push_back(*row);
        }
    }
    ASSERT_EQ(lines.size(), serials.size()) << shown;
    // The last instrument's line stands directly above the header, with no empty or left-over row
    // between them. Stepping back from the header is allowed because the lines counted above come
    // before it.
    EXPECT_EQ(header[-1], lines.back()) << shown;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(serials[i] + "  ", 0), 0u) << shown;
        // Cut one short of the width, so that the cursor never waits at the edge.
        EXPECT_EQ(lines[i].size(), kColumns - 1u) << shown;
        EXPECT_NE(lines[i].find(serials[i] == "TTY03" ? "FAILED: " : "done"), std::string::npos) << shown;
    }
}

TEST_F(CliTest, PackageForAnotherModelIsNotWritten)
{
    auto &sim = Plug("MODEL01");
    const std::string other = folder_ / "other.tar";
    testsupport::WriteFile(other, PackageFor("ZZ100"));
    // --firm names the wrong package in place of the settings' file. Its ModelInfo.txt says ZZ100
    // while the instrument is a KX740.
    const ChildOutcome outcome =
        RunChild(Cli({"update", "--all", "--json", "--yes", "--settings", settingsPath_, "--firm", other}));
    EXPECT_EQ(outcome.status, kWrongModel) << outcome.err;
    const auto lines = JsonLines(outcome);
    const auto results = Events(lines, "result", "MODEL01");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().at("exit_status").get<int>(), kWrongModel);
    // The refusal is named, in the result and in the summary row.
    EXPECT_EQ(results.front().at("name").get<std::string>(), "PACKAGE_MISMATCH");
    EXPECT_NE(outcome.err.find("PACKAGE_MISMATCH"), std::string::npos) << outcome.err;
    // No write was tried, so the library's success code must not stand beside the refusal.
    EXPECT_EQ(outcome.err.find("ROMFEED_OK"), std::string::npos) << outcome.err;
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

TEST_F(CliTest, ResetWaitsForTheSameSerialNumberToComeBack)
{
    // A package by GNU tar whose "Version.txt" the instrument reports once it
    // has rebooted with the whole image written.
    const std::string pkg = folder_ / "pkg";
    testsupport::WriteFile(pkg + "/ModelInfo.txt", "KX740\n");
    testsupport::WriteFile(pkg + "/firmware.bin", testsupport::SampleText(40000, 7));
    testsupport::WriteFile(pkg + "/Version.txt", "3.01\n");
    const std::string package = folder_ / "versioned.tar";
    // If tar fails there is no package, and no case below would mean anything; hence an assertion
    // that ends the test.
    ASSERT_EQ(testsupport::RunProgram(
                  {"tar", "--format=gnu", "-cf", package, "-C", pkg, "ModelInfo.txt", "firmware.bin", "Version.txt"}),
              0);
    // Each case is one way an instrument behaves after the reset. The limit is kept as text
    // because it goes straight into the command line. versionAfter is empty where the instrument
    // was not seen again within the limit.
    struct Case {
        const char *serial;
        std::vector<std::string> simArgs;
        const char *within;
        int status;
        bool confirmed;
        const char *versionAfter;
        const char *text;
    } cases[] = {
        {"BACK01", {}, "120", kSuccess, true, "3.01", "confirmed: 3.01 (version changed from 1.04)"},
        {"AWAY01", {"--reboot-time", "3600000"}, "2", kNotConfirmed, false, "", "did not come back within 2 s"},
        {"SWAP01", {"--reboot-serial", "SWAP02"}, "2", kNotConfirmed, false, "", "did not come back within 2 s"},
        // Back, but the image was written where its boot loader does not
        // look: it still runs what it ran before.
        {"OLD01",
         {"--flash-write-offset", "0x200000"},
         "120",
         kNotConfirmed,
         false,
         "1.04",
         "not confirmed: it came back running version 1.04, not 3.01 that the package holds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        Plug(c.serial, c.simArgs);
        // --confirm-within is a limit, not a fixed delay. The cases that come back may take up to
        // 120 seconds but go on as soon as the instrument answers; the two that never do use 2
        // seconds, which keeps the test short.
        const ChildOutcome outcome =
            RunChild(Cli({"update", "--serial", c.serial, "--json", "--yes", "--settings", settingsPath_, "--firm",
                          package, "--reset", "--confirm-within", c.within}));
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        const auto results = Events(JsonLines(outcome), "result", c.serial);
        ASSERT_EQ(results.size(), 1u) << outcome.out;
        EXPECT_EQ(results.front().at("text").get<std::string>(), c.text);
        EXPECT_EQ(results.front().at("version_before").get<std::string>(), "1.04");
        // Coming back is not enough for a confirmation. OLD01 answers again but still runs 1.04,
        // so it is treated like an instrument that stayed away.
        EXPECT_EQ(results.front().at("confirmed").get<bool>(), c.confirmed);
        EXPECT_EQ(results.front().at("version_after").get<std::string>(), c.versionAfter);
        EXPECT_EQ(results.front().at("exit_status").get<int>(), c.status);

        // The history keeps the version it came back with.
        const ChildOutcome history = RunChild(Cli({"history", "--json", "--serial", c.serial}));
        const auto runs = Events(JsonLines(history), "run");
        // Each case has a serial number of its own, so its history holds this one run.
        ASSERT_EQ(runs.size(), 1u) << history.out;
        EXPECT_EQ(runs.front().at("version_after").get<std::string>(), c.versionAfter);
    }

    // The write's own code would read as a success beside the failure.
    Plug("AWAY02", {"--reboot-time", "3600000"});
    const ChildOutcome plain = RunChild(Cli({"update", "--serial", "AWAY02", "--yes", "--settings", settingsPath_,
                                             "--firm", package, "--reset", "--confirm-within", "2"}));
    EXPECT_EQ(plain.status, kNotConfirmed) << plain.err;
    EXPECT_NE(plain.err.find("AWAY02: failed (NOT_CONFIRMED) did not come back within 2 s"), std::string::npos)
        << plain.err;
    // The table shows the reason for the failure in the place where the write's own ROMFEED_OK
    // would otherwise stand.
    EXPECT_NE(plain.out.find("AWAY02  failed  NOT_CONFIRMED  "), std::string::npos) << plain.out;
}

// The value of a key that appears once in an ini text ("" when missing).
std::string IniValue(const std::string &text, const std::string &key)
{
    // The line feed in front ties the key to the start of a line, so "check1" is not found inside
    // a longer key. A key on the very first line would be missed, but the settings begin with a
    // section name.
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the line feed, the key and the '=': for "check1" that is 6 + 2 = 8 characters from the
    // match.
    const std::size_t begin = at + key.size() + 2;
    return text.substr(begin, text.find('\n', begin) - begin);
}

// The settings file is the wizard's and every later run's: the command line
// writes it back only when asked, and says so when it cannot.
TEST_F(CliTest, SettingsAreWrittenBackOnlyWhenAsked)
{
    const std::string chosen = folder_ / "chosen.firm";
    testsupport::WriteFile(chosen, firmware_);
    // A path a settings file cannot hold: the update works, the save cannot.
    const std::string broken = folder_ / "two\nlines.firm";
    testsupport::WriteFile(broken, firmware_);
    // The cases that must not save compare the file with this text byte by byte. The case that
    // does save is the last one for that reason: after it the file is no longer the same.
    const std::string before = testsupport::ReadFile(settingsPath_);
    struct Case {
        const char *name;
        std::vector<std::string> sim;
        std::string firm;
        bool save;
        int status;
        bool written;  // the firmware is in the flash (a corrupt read-back leaves it there)
        bool saved;    // FileName2 is then the file sent
    } const cases[] = {
        {"success, not asked", {}, chosen, false, kSuccess, true, false},
        {"failure, asked", {"--corrupt-readback", "3"}, chosen, true, kFailed, true, false},
        {"line break in the path, asked", {}, broken, true, kUsage, true, false},
        {"success, asked", {}, chosen, true, kSuccess, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto &sim = Plug("SAVE01", c.sim);
        std::vector<std::string> args{"update",     "--all",       "--json", "--yes",
                                      "--settings", settingsPath_, "--firm", c.firm};
        if (c.save) {
            args.push_back("--save-settings");
        }
        const ChildOutcome outcome = RunChild(Cli(args));
        // In the third case the update itself worked and the save did not. The status is then 2
        // although the firmware is in the flash.
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        const auto lines = JsonLines(outcome);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("exit_status").get<int>(), c.status);
        // The check stops the instrument. The cast turns its result into a plain bool to compare
        // with the expected one.
        EXPECT_EQ(static_cast<bool>(HoldsFirmware(sim)), c.written);
        const std::string saved = testsupport::ReadFile(settingsPath_);
        if (c.saved) {
            EXPECT_EQ(IniValue(saved, "FileName2"), chosen);
            EXPECT_EQ(IniValue(saved, "check1"), "0");
            EXPECT_EQ(IniValue(saved, "check2"), "1");
        } else {
            // A failed update leaves the file alone even when --save-settings was given, so the
            // settings do not come to name a file that has not passed its check.
            EXPECT_EQ(saved, before);
        }
        if (c.status == kUsage) {
            EXPECT_NE(outcome.err.find("the instruments were updated, but the settings file " + settingsPath_ +
                                       " could not be written back"),
                      std::string::npos)
                << outcome.err;
            EXPECT_NE(outcome.err.find("line break"), std::string::npos) << outcome.err;
        }
        // The next case plugs in the same serial number again, so the old instrument has to go
        // first. The reference sim is dead from here on.
        sims_.clear();
    }
}

TEST_F(CliTest, WhatIsAnnouncedIsWhatIsWrittenAndWhatIsSaved)
{
    const std::string boot = WriteBootImage("boot.srec");
    // Both boot images hold the same data, so the flash cannot show which one was sent. The saved
    // FileName1 can.
    const std::string namedBoot = WriteBootImage("named-boot.srec");
    const std::string namedFirm = folder_ / "named.firm";
    testsupport::WriteFile(namedFirm, firmware_);
    // A case sets the selection in the settings and the options on the command line. A file named
    // by an option replaces the whole selection: with check1=1, check2=0 and --firm, the firmware
    // alone is sent and the saved checks turn to 0 and 1. The last four fields are looked at after
    // a success only.
    struct Case {
        const char *name;
        std::string num, check1, check2;
        bool bootOption, firmOption;
        int status;
        std::vector<std::string> sent;                               // as announced, in order: "boot", "firmware"
        std::string fileName1, fileName2, savedCheck1, savedCheck2;  // after success
    } const cases[] = {
        {"settings: firmware", "2", "0", "1", false, false, kSuccess, {"firmware"}, boot, firmwarePath_, "0", "1"},
        {"settings: both", "2", "1", "1", false, false, kSuccess, {"boot", "firmware"}, boot, firmwarePath_, "1", "1"},
        // Num=1 leaves entry 2 out: the firmware is neither announced nor sent.
        {"settings: both, Num=1", "1", "1", "1", false, false, kSuccess, {"boot"}, boot, firmwarePath_, "1", "1"},
        {"settings: firmware, Num=1", "1", "0", "1", false, false, kUsage, {}, "", "", "", ""},
        {"--firm, Num=1", "1", "0", "1", false, true, kUsage, {}, "", "", "", ""},
        {"--boot, Num=0", "0", "0", "1", true, false, kUsage, {}, "", "", "", ""},
        {"--boot, Num=1", "1", "0", "1", true, false, kSuccess, {"boot"}, namedBoot, firmwarePath_, "1", "0"},
        {"--firm over a boot selection", "2", "1", "0", false, true, kSuccess, {"firmware"}, boot, namedFirm, "0", "1"},
        {"--boot and --firm",
         "2",
         "0",
         "0",
         true,
         true,
         kSuccess,
         {"boot", "firmware"},
         namedBoot,
         namedFirm,
         "1",
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are written anew for each case, so a saved result never carries over into
        // the next one.
        WriteSettings(firmwarePath_, c.num, c.check1, c.check2, boot);
        const std::string before = testsupport::ReadFile(settingsPath_);
        auto &sim = Plug("PLAN01");
        std::vector<std::string> args = {"update",     "--all",       "--json",         "--yes",
                                         "--settings", settingsPath_, "--save-settings"};
        if (c.bootOption) {
            args.insert(args.end(), {"--boot", namedBoot});
        }
        if (c.firmOption) {
            args.insert(args.end(), {"--firm", namedFirm});
        }
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        const auto lines = JsonLines(outcome);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("event").get<std::string>(), "summary");
        // One instrument is plugged in, so there is a single plan to collect, and the order of its
        // files is compared as well.
        std::vector<std::string> announced;
        for (const auto &start : Events(lines, "start")) {
            for (const auto &file : start.at("files")) {
                announced.push_back(file.at("file").get<std::string>());
            }
        }
        EXPECT_EQ(announced, c.sent);

        sim.stop();
        const bool bootSent = std::find(c.sent.begin(), c.sent.end(), "boot") != c.sent.end();
        const bool firmSent = std::find(c.sent.begin(), c.sent.end(), "firmware") != c.sent.end();
        // Whether a file is in the flash has to agree with the announcement both ways: an
        // announced file is there, and one that was not announced is absent.
        EXPECT_EQ(FlashHoldsBoot(sim), bootSent);
        EXPECT_EQ(static_cast<bool>(HoldsFirmware(sim)), firmSent);
        if (c.sent.empty()) {
            EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
        }

        const std::string saved = testsupport::ReadFile(settingsPath_);
        if (c.status != kSuccess) {
            EXPECT_EQ(saved, before);
            // The refusal names the entry count, because that is the setting which keeps the
            // chosen file out.
            EXPECT_NE(outcome.err.find("[TargetNum] Num=" + c.num), std::string::npos) << outcome.err;
        } else {
            EXPECT_EQ(IniValue(saved, "FileName1"), c.fileName1);
            EXPECT_EQ(IniValue(saved, "FileName2"), c.fileName2);
            EXPECT_EQ(IniValue(saved, "check1"), c.savedCheck1);
            EXPECT_EQ(IniValue(saved, "check2"), c.savedCheck2);
        }
        sims_.clear();
    }
}

TEST_F(CliTest, LongSettingsValuesSurviveASuccessfulUpdate)
{
    auto &sim = Plug("LONG01");
    // One MiB in a single value and 400 characters in another, so a reader or writer with a fixed
    // buffer would cut them when the settings are saved.
    const std::string label(1 << 20, 'L');
    const std::string labelName(400, 'N');
    std::string text = testsupport::ReadFile(settingsPath_);
    // 26 is the length of "Label=Firmware Update tool"; the rest of the line and of the section
    // stays in place.
    text.replace(text.find("Label=Firmware Update tool"), 26, "Label=" + label);
    text += "[CheckLabelName]\nLabelName1=boot file name\nLabelName2=" + labelName + "\n";
    testsupport::WriteFile(settingsPath_, text);
    const std::string chosen = folder_ / "chosen.firm";
    testsupport::WriteFile(chosen, firmware_);

    const ChildOutcome outcome =
        RunChild(Cli({"update", "--all", "--yes", "--settings", settingsPath_, "--firm", chosen, "--save-settings"}));
    ASSERT_EQ(outcome.status, kSuccess) << outcome.err;
    const std::string saved = testsupport::ReadFile(settingsPath_);
    EXPECT_EQ(IniValue(saved, "Label"), label);
    EXPECT_EQ(IniValue(saved, "LabelName2"), labelName);
    EXPECT_EQ(IniValue(saved, "FileName2"), chosen);
    EXPECT_TRUE(HoldsFirmware(sim));
}

TEST_F(CliTest, CheckSaysWhyAnImageIsRefusedAndWhichNumberDidNotParse)
{
    Plug("IMAGE01");
    std::string image = testsupport::ReadFile(WriteBootImage("bad.srec"));
    // Records of 200 data bytes take 206 bytes: spoil the second one's checksum.
    image[206 + 205] = static_cast<char>(image[206 + 205] ^ 1);
    const std::string bad = folder_ / "bad.srec";
    testsupport::WriteFile(bad, image);
    const std::string good = WriteBootImage("good.srec");
    std::string text = testsupport::ReadFile(settingsPath_);
    // The length 13 is given because the text contains a NUL: eight characters of "address=", then
    // "0x", the NUL and "ZZ". Without it the string would end at the NUL and the warning below
    // could not show it.
    text.replace(text.find("address=0x000C0000"), 18, std::string("address=0x\0ZZ", 13));
    text.replace(text.find("writesize=16384"), 15, "writesize=abc");
    testsupport::WriteFile(settingsPath_, text);

    // The three files come in by different ways: the spoiled image as --boot, the firmware as
    // --firm and the good image as a plain operand. How a file is checked depends on that.
    const ChildOutcome outcome =
        RunChild(Cli({"check", "--json", "--settings", settingsPath_, "--boot", bad, "--firm", firmwarePath_, good}));
    EXPECT_EQ(outcome.status, kFailed) << outcome.err;
    // The NUL is shown, not a cut line.
    EXPECT_NE(outcome.err.find("warning: [FirmwareFlashWrite] address '0x\\x00ZZ' is not a number; 0 is used\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("warning: [FirmwareFlashWrite] writesize 'abc' is not a number; 0 is used\n"),
              std::string::npos)
        << outcome.err;
    // The byte in the message is where the record starts, not where the wrong checksum stands.
    const std::string reason = "record 2 at byte 206 (type 2): bad checksum";
    EXPECT_NE(outcome.err.find(bad + " is not a valid S-record image: " + reason), std::string::npos) << outcome.err;

    const auto lines = JsonLines(outcome);
    ASSERT_FALSE(lines.empty());
    std::map<std::string, nlohmann::json> byFile;
    for (const auto &check : Events(lines, "check")) {
        byFile[check.at("file").get<std::string>()] = check;
    }
    ASSERT_EQ(byFile.size(), 3u);
    EXPECT_FALSE(byFile.at(bad).at("image_valid").get<bool>());
    EXPECT_EQ(byFile.at(bad).at("image_error").get<std::string>(), reason);
    // Address 0: the firmware file is read as an image too, and refused.
    EXPECT_FALSE(byFile.at(firmwarePath_).at("image_valid").get<bool>());
    // A plain FILE is checked against the model only.
    EXPECT_FALSE(byFile.at(good).contains("image_valid"));
    EXPECT_EQ(lines.back().at("event").get<std::string>(), "summary");
    EXPECT_EQ(lines.back().at("exit_status").get<int>(), kFailed);

    // The settings still hold the two bad numbers. They cause warnings, but with a valid boot
    // image as the only file the check succeeds.
    const ChildOutcome valid = RunChild(Cli({"check", "--settings", settingsPath_, "--boot", good}));
    EXPECT_EQ(valid.status, kSuccess) << valid.err;
    EXPECT_NE(valid.out.find("fits"), std::string::npos) << valid.out;
}

TEST_F(CliTest, CheckWarnsOfDownLoadModeNumbersThatTakeTheirDefaults)
{
    Plug("MODE01");
    const std::string sound = testsupport::ReadFile(settingsPath_);
    // Each call starts from the unchanged text, so the second set of values replaces the original
    // two lines and not those of the first call. The 24 characters taken out are "QueryMode=0" and
    // "ResetMode=0", each with its line feed.
    const auto withModes = [&](const std::string &modes) {
        std::string text = sound;
        text.replace(text.find("QueryMode=0\nResetMode=0\n"), 24, modes);
        testsupport::WriteFile(settingsPath_, text);
        return RunChild(Cli({"check", "--settings", settingsPath_, "--firm", firmwarePath_}));
    };

    const ChildOutcome bad = withModes("QueryMode=0\nResetMode=1x\nConfirmSeconds=-5\n");
    // A number that falls back to its default is worth a warning but does not fail the check.
    EXPECT_EQ(bad.status, kSuccess) << bad.err;
    EXPECT_NE(bad.err.find("tidewell-cli check: warning: [DownLoadMode] ResetMode '1x' is not a number; 0 is used\n"),
              std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("tidewell-cli check: warning: [DownLoadMode] ConfirmSeconds '-5' is below 0; 120 is used\n"),
              std::string::npos)
        << bad.err;

    // 0 is a number of seconds like any other: no wait, and nothing to warn of.
    const ChildOutcome good = withModes("QueryMode=1\nResetMode=1\nConfirmSeconds=0\n");
    EXPECT_EQ(good.status, kSuccess) << good.err;
    EXPECT_EQ(good.err.find("warning"), std::string::npos) << good.err;
}

TEST_F(CliTest, JsonAlwaysEndsWithASummary)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{"update", "--all", "--json", "--yes", "--settings", settingsPath_}, kNoInstrument},
        {{"update", "--serial", "NOSUCH", "--json", "--yes", "--settings", settingsPath_}, kNoInstrument},
        {{"update", "--all", "--serial", "A", "--json"}, kUsage},
        {{"update", "--serial", "", "--json"}, kUsage},
        {{"update", "--all", "--json", "--yes", "--settings", folder_ / "missing.ini"}, kUsage},
        {{"check", "--json", firmwarePath_}, kNoInstrument},
        {{"download-file", "--json", firmwarePath_, "0xC0000", "4096"}, kNoInstrument},
        // Words the parser refuses, --json among them.
        {{"update", "--all", "--json", "--bogus"}, kUsage},
        {{"update", "--all", "--json", "--settings", "a.ini", "--settings", "b.ini"}, kUsage},
        {{"update", "--all", "--json=1"}, kUsage},
        {{"check", "--json", "--jobs", "2", firmwarePath_}, kUsage},
        {{"flash-write", "--bogus", "--json", "file"}, kUsage},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        const ChildOutcome outcome = RunChild(Cli(c.args));
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        // The summary comes even when the words themselves are refused, as with --bogus or
        // --json=1. A program that reads the output can therefore wait for it in each of these
        // cases and find the exit status in it.
        const auto lines = JsonLines(outcome);
        ASSERT_FALSE(lines.empty()) << outcome.err;
        EXPECT_EQ(lines.back().at("event").get<std::string>(), "summary");
        EXPECT_EQ(lines.back().at("exit_status").get<int>(), c.status);
        // Exactly one summary, so an error that is met late does not add a second.
        EXPECT_EQ(Events(lines, "summary").size(), 1u) << outcome.out;
    }
    // After "--" a word is an operand, not a request for JSON.
    const ChildOutcome operand = RunChild(Cli({"update", "--all", "--bogus", "--", "--json"}));
    EXPECT_EQ(operand.status, kUsage);
    EXPECT_TRUE(operand.out.empty()) << operand.out;
}

TEST_F(CliTest, ASerialNamedWithControlCharactersIsShownEscaped)
{
    // The simulator only takes printable identities; what a device may send
    // goes through the same escaping (TerminalText).
    const ChildOutcome named =
        RunChild(Cli({"update", "--serial", "X\x1b[31m\r\nY", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(named.status, kNoInstrument) << named.err;
    // Not one raw escape character may reach the terminal; a name could otherwise change its
    // colours or move its cursor. The message shows the same bytes as readable text instead.
    EXPECT_EQ(named.err.find('\x1b'), std::string::npos) << named.err;
    EXPECT_NE(named.err.find("No instrument X\\x1B[31m\\r\\nY found."), std::string::npos) << named.err;
}

TEST_F(CliTest, AFileNameTheSettingsHoldOnlyInPartIsNotSent)
{
    // The first 255 bytes of FileName2 name a file that exists: sending it
    // would write some other file than the one the settings mean.
    auto &sim = Plug("CUT01");
    // The folder's path with a separator at its end, so that the length of the whole path can be
    // counted from it.
    const std::string prefix = folder_ / "";
    // The path is exactly 255 bytes long with its folder. The settings get the same path with 100
    // more characters, which makes 355, and no file has that name.
    const std::string cut = prefix + std::string(255 - prefix.size(), 'a');
    testsupport::WriteFile(cut, firmware_);
    WriteSettings(cut + std::string(100, 'b'));
    const std::string before = testsupport::ReadFile(settingsPath_);

    const ChildOutcome outcome = RunChild(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kUsage) << outcome.err;
    EXPECT_NE(outcome.err.find("[SourceName] FileName2"), std::string::npos) << outcome.err;
    EXPECT_EQ(testsupport::ReadFile(settingsPath_), before);
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

TEST_F(CliTest, WaitStartsWhenAnInstrumentIsPluggedIn)
{
    testsupport::ChildProgram update(
        Cli({"update", "--all", "--wait", "60", "--json", "--yes", "--settings", settingsPath_}));
    // The instrument is plugged in only once the program says that it waits. Any earlier, it might
    // be found by the first search and the wait would not be tested.
    ASSERT_TRUE(update.WaitForErrorText("Waiting", 30s)) << update.err();
    auto &sim = Plug("LATE01");
    const ChildOutcome outcome = update.Finish(60s);
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err;
    const auto lines = JsonLines(outcome);
    EXPECT_EQ(Events(lines, "result", "LATE01").size(), 1u);
    EXPECT_TRUE(HoldsFirmware(sim));
}

TEST_F(CliTest, InterruptBeforeWritingStopsAtOnce)
{
    // Slow answers keep the run in its identification.
    auto &sim = Plug("SLOW01", {"--reply-delay", "2000"});
    testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    // The signal has to arrive while the instrument is being asked who it is. Waiting for this
    // text makes sure the run has got that far; the delayed replies keep it there.
    ASSERT_TRUE(update.WaitForErrorText("SLOW01: Identifying.", 60s)) << update.err();
    update.Signal(SIGINT);
    const ChildOutcome outcome = update.Finish(30s);
    // The program ends by the signal itself and not with a status of its own, so a shell or script
    // that started it sees the interruption.
    EXPECT_EQ(outcome.signal, SIGINT) << outcome.err;
    EXPECT_NE(outcome.err.find("before anything was written"), std::string::npos) << outcome.err;
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);

    // Also while waiting for an instrument.
    sim.stop();
    testsupport::ChildProgram waiting(Cli({"update", "--all", "--wait", "60", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(waiting.WaitForErrorText("Waiting", 30s)) << waiting.err();
    waiting.Signal(SIGINT);
    EXPECT_EQ(waiting.Finish(30s).signal, SIGINT);
}

TEST_F(CliTest, InterruptWhileWritingWarnsThenAbandonsOnTheSecondPress)
{
    // A slow link: the write takes seconds.
    auto &first = Plug("SLOW02", {"--rate", "20K"});
    {
        // The first press lets the current file finish and only warns; the second gives up the
        // write. The test waits for the warning before it presses again, so that the program has
        // handled the two presses one after the other.
        testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
        ASSERT_TRUE(update.WaitForErrorText("SLOW02: [firm] Transmitting (write).", 60s)) << update.err();
        update.Signal(SIGINT);
        ASSERT_TRUE(update.WaitForErrorText("Press Ctrl+C again", 30s)) << update.err();
        EXPECT_NE(update.err().find("SLOW02 is being written"), std::string::npos) << update.err();
        EXPECT_NE(update.err().find("the firmware file runs to its end; nothing follows it"), std::string::npos)
            << update.err();
        EXPECT_NE(update.err().find("may then need a new update"), std::string::npos) << update.err();
        update.Signal(SIGINT);
        const ChildOutcome outcome = update.Finish(30s);
        EXPECT_EQ(outcome.signal, SIGINT) << outcome.err;
        EXPECT_NE(outcome.err.find("Abandoned while writing SLOW02"), std::string::npos) << outcome.err;
    }
    // The next run uses --all and would otherwise take this half-written instrument along.
    first.stop();

    // One press only: the write runs to its end and the update succeeds.
    auto &second = Plug("SLOW03", {"--rate", "50K"});
    testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(update.WaitForErrorText("SLOW03: [firm] Transmitting (write).", 60s)) << update.err();
    update.Signal(SIGINT);
    // The single press does not count as a failure here: the firmware is the only file, so nothing
    // was left out and the status is 0.
    const ChildOutcome outcome = update.Finish(120s);
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err;
    EXPECT_NE(outcome.err.find("SLOW03 is being written"), std::string::npos) << outcome.err;
    EXPECT_TRUE(HoldsFirmware(second));
}

// A --json run that a signal ends still ends with its summary line, which
// carries the status the shell sees; the program still ends by the signal.
TEST_F(CliTest, ASignalThatEndsAJsonRunLeavesItsSummary)
{
    // Shared by both scenes below. The status in the summary is 128 + 2 = 130, as a shell reports
    // an end by SIGINT, because the program cannot print anything after the signal has ended it.
    // The number of instruments is 1 for the write and 0 for the wait.
    const auto expectSummaryOfSignal = [](const ChildOutcome &outcome, int instruments) {
        EXPECT_EQ(outcome.signal, SIGINT) << outcome.err;
        const auto lines = JsonLines(outcome);
        ASSERT_FALSE(lines.empty()) << outcome.err;
        EXPECT_EQ(lines.back().at("event").get<std::string>(), "summary") << outcome.out;
        EXPECT_EQ(lines.back().at("exit_status").get<int>(), 128 + SIGINT);
        EXPECT_EQ(lines.back().at("signal").get<int>(), SIGINT);
        EXPECT_EQ(lines.back().at("instruments").get<int>(), instruments);
        EXPECT_EQ(lines.back().at("succeeded").get<int>(), 0);
    };
    {
        SCOPED_TRACE("second press while writing");
        auto &sim = Plug("SLOW04", {"--rate", "20K"});
        testsupport::ChildProgram update(Cli({"update", "--all", "--json", "--yes", "--settings", settingsPath_}));
        ASSERT_TRUE(update.WaitForOutputText("\"stage\":\"write\"", 60s)) << update.out() << update.err();
        update.Signal(SIGINT);
        ASSERT_TRUE(update.WaitForErrorText("Press Ctrl+C again", 30s)) << update.err();
        update.Signal(SIGINT);
        const ChildOutcome outcome = update.Finish(30s);
        EXPECT_NE(outcome.err.find("Abandoned while writing SLOW04"), std::string::npos) << outcome.err;
        expectSummaryOfSignal(outcome, 1);
        // The next scene needs an empty bench, or its run would find this instrument and not wait.
        sim.stop();
    }
    {
        SCOPED_TRACE("waiting for an instrument");
        testsupport::ChildProgram waiting(
            Cli({"update", "--all", "--wait", "60", "--json", "--yes", "--settings", settingsPath_}));
        ASSERT_TRUE(waiting.WaitForErrorText("Waiting", 30s)) << waiting.err();
        waiting.Signal(SIGINT);
        expectSummaryOfSignal(waiting.Finish(30s), 0);
    }
}

// What is checked is what is sent: a package for another model renamed over
// the firmware file while it is written never reaches the instrument, and the
// run does not count as an update.
TEST_F(CliTest, AFileReplacedWhileItIsSentIsNeverWhatIsWritten)
{
    auto &sim = Plug("SWAP10", {"--rate", "20K"});
    testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(update.WaitForErrorText("SWAP10: [firm] Transmitting (write).", 60s)) << update.err();
    const std::string other = folder_ / "other.tmp";
    testsupport::WriteFile(other, PackageFor("ZZ100"));
    // A rename puts the new file in place in one step. The program can keep reading the file it
    // has already opened, while the path now leads to other bytes. Writing into the old file
    // instead would change the bytes under the reader.
    std::filesystem::rename(other, firmwarePath_);
    const ChildOutcome outcome = update.Finish(120s);
    EXPECT_EQ(outcome.status, kFailed) << outcome.err;
    EXPECT_NE(outcome.err.find("another file took its place while it was sent"), std::string::npos) << outcome.err;
    // The instrument holds the bytes that were checked, yet the run fails, since the file now at
    // that path is not what the instrument received.
    EXPECT_TRUE(HoldsFirmware(sim));

    // The record names the bytes that were sent, and the instrument needs
    // another update.
    const auto runs = Events(JsonLines(RunChild(Cli({"history", "--json", "--serial", "SWAP10"}))), "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().at("result").at("outcome").get<std::string>(), "file-changed");
    // The original file is gone from its path, so the same bytes are written once more to have
    // something to take the digest of.
    const std::string sent = folder_ / "sent.copy";
    testsupport::WriteFile(sent, firmware_);
    const auto digest = history::DigestOfFile(sent);
    ASSERT_TRUE(digest);
    EXPECT_EQ(runs.front().at("files").at(0).at("sha256").get<std::string>(), history::HexText(digest->sha256));
    const auto status = Events(JsonLines(RunChild(Cli({"status", "--json"}))), "instrument", "SWAP10");
    ASSERT_EQ(status.size(), 1u);
    // The status command draws its advice from the recorded outcome: the instrument is marked for
    // another update although its flash matches what was sent.
    EXPECT_TRUE(status.front().at("update_again").get<bool>());
}

// Ctrl+C while the boot file is written: it runs to its end, the firmware
// file is not begun, and the result says so rather than that nothing began.
TEST_F(CliTest, AStopBetweenTwoFilesSaysWhatWasWritten)
{
    const std::string boot = WriteBootImage("boot.srec");
    WriteSettings(firmwarePath_, "2", "1", "1", boot);
    // The boot image is small, and the slow link gives the signal time to arrive while it is still
    // being written.
    auto &sim = Plug("PART01", {"--rate", "2K"});
    testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(update.WaitForErrorText("PART01: [boot] Transmitting (write).", 60s)) << update.err();
    update.Signal(SIGINT);
    const ChildOutcome outcome = update.Finish(120s);
    // One press does not end the program by the signal. It finishes the boot file, leaves the
    // firmware out and reports a failure with status 3.
    EXPECT_EQ(outcome.status, kFailed) << outcome.err;
    EXPECT_NE(outcome.err.find("the boot file was written and verified; the firmware file was not written "
                               "(stopped); update it again"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("before writing began"), std::string::npos) << outcome.err;
    sim.stop();
    EXPECT_TRUE(FlashHoldsBoot(sim));
    // The two checks together show where the run stopped: the whole boot file is in the flash and
    // the firmware is not.
    EXPECT_FALSE(HoldsFirmware(sim));

    const auto runs = Events(JsonLines(RunChild(Cli({"history", "--json", "--serial", "PART01"}))), "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().at("result").at("outcome").get<std::string>(), "partly-written");
    const auto status = Events(JsonLines(RunChild(Cli({"status", "--json"}))), "instrument", "PART01");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status.front().at("update_again").get<bool>());
}

// Another instrument answering at the chosen one's address is shown, and an
// unattended run does not write it.
TEST_F(CliTest, AnInstrumentThatReportsAnotherSerialNumberIsNotWritten)
{
    // The instrument is found as ADDR01 but gives OTHER99 when asked for its identity. With --yes
    // there is nobody to confirm that this is the right one.
    auto &sim = Plug("ADDR01", {"--idn-serial", "OTHER99"});
    const ChildOutcome outcome =
        RunChild(Cli({"update", "--serial", "ADDR01", "--yes", "--json", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kNoInstrument) << outcome.err;
    // The result is filed under the serial number the user chose, and the one the instrument
    // reported appears in its text.
    const auto results = Events(JsonLines(outcome), "result", "ADDR01");
    ASSERT_EQ(results.size(), 1u) << outcome.out;
    EXPECT_EQ(results.front().at("name").get<std::string>(), "SERIAL_MISMATCH");
    EXPECT_NE(results.front().at("text").get<std::string>().find("reports serial number OTHER99"), std::string::npos);
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

// One program per instrument. While one tidewell-cli writes an instrument
// (held still in the middle of it), a second tidewell-cli and the wizard's
// flow are refused before anything reaches the instrument and are told
// which program is in the way; the first update then completes. And the
// other way round: the wizard's connection keeps the command line out.
TEST_F(CliTest, OneProgramPerInstrument)
{
    auto &sim = Plug("RACE01", {"--rate", "200K"});
    testsupport::ChildProgram first(Cli({"update", "--serial", "RACE01", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(first.WaitForErrorText("RACE01: [firm] Transmitting (write).", 60s)) << first.err();
    // Stopping the process freezes the update in the middle of the write while it still holds the
    // instrument. The two attempts below therefore meet it in use, however fast or slow the
    // machine is.
    first.Signal(SIGSTOP);
    const ChildOutcome second =
        RunChild(Cli({"update", "--serial", "RACE01", "--yes", "--json", "--settings", settingsPath_}));
    std::int32_t connection = -1;
    // Runs the wizard's code inside this test process, so a second kind of program is tried
    // without starting the wizard.
    const flow::IdentifyOutcome wizardFlow = flow::ConnectAndIdentify("RACE01", connection);
    // No check stands between the stop and this line, so a failing one cannot leave the first
    // program frozen. The results are judged after it has finished.
    first.Signal(SIGCONT);
    const ChildOutcome outcome = first.Finish(120s);

    EXPECT_EQ(outcome.status, kSuccess) << outcome.err;
    EXPECT_NE(second.status, kSuccess) << second.out << second.err;
    // The two streams are searched together, because the test asks only that the holder is named,
    // not where.
    EXPECT_NE((second.out + second.err).find("in use by process "), std::string::npos) << second.out << second.err;
    EXPECT_NE((second.out + second.err).find("(tidewell-cli)"), std::string::npos) << second.out << second.err;
    // Its result names the holder, not the text of a cable that is not plugged in.
    const auto refused = Events(JsonLines(second), "result", "RACE01");
    ASSERT_EQ(refused.size(), 1u) << second.out;
    const std::string text = refused.front().at("text").get<std::string>();
    EXPECT_TRUE(text.starts_with("in use by process ")) << text;
    EXPECT_TRUE(text.ends_with(" (tidewell-cli); nothing was written")) << text;
    // And so does the record of the refused run.
    bool recorded = false;
    for (const auto &run : Events(JsonLines(RunChild(Cli({"history", "--json", "--serial", "RACE01"}))), "run")) {
        // The history holds the first program's run as well, so all entries are looked through for
        // the refused one with the same text.
        recorded = recorded || (run.at("result").is_object() && run.at("result").at("message") == text);
    }
    EXPECT_TRUE(recorded) << text;
    EXPECT_FALSE(wizardFlow.ok);
    EXPECT_EQ(wizardFlow.linkError, MIO_ERR_IN_USE);
    EXPECT_EQ(wizardFlow.linkHolder.rfind("in use by process ", 0), 0u) << wizardFlow.linkHolder;
    // A refused connection leaves the number as it was set above, so there is nothing to close.
    EXPECT_EQ(connection, -1);

    // Now the first update has ended and the instrument is free. The test process takes it and
    // becomes the holder, which is why the messages below must name its own process number.
    ASSERT_TRUE(flow::ConnectAndIdentify("RACE01", connection).ok);
    const ChildOutcome check = RunChild(Cli({"check", "--serial", "RACE01", firmwarePath_}));
    EXPECT_NE(check.status, kSuccess);
    EXPECT_NE(check.err.find("in use by process " + std::to_string(::getpid())), std::string::npos) << check.err;
    EXPECT_NE(check.out.find("in use by process " + std::to_string(::getpid()) + " ("), std::string::npos) << check.out;
    flow::CloseConnection(connection);
    EXPECT_TRUE(HoldsFirmware(sim));
}

TEST_F(CliTest, ExportCommandsCallTheLibraryOnce)
{
    auto &sim = Plug("EXPORT01");
    const ChildOutcome flash = RunChild(Cli({"download-file", "--json", firmwarePath_, "0xC0000", "4096"}));
    EXPECT_EQ(flash.status, kSuccess) << flash.err;
    const auto results = Events(JsonLines(flash), "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().at("name").get<std::string>(), "ROMFEED_OK");

    const std::string fpga = folder_ / "logic.rbf";
    testsupport::WriteFile(fpga, testsupport::SampleText(200000, 7));
    const ChildOutcome stored = RunChild(Cli({"download-fpga-file", "--serial", "EXPORT01", fpga, "logic.rbf", "rbf"}));
    EXPECT_EQ(stored.status, kSuccess) << stored.err;

    // The name on the instrument ends in .bin while the type given is rbf. The library refuses
    // this, so the status is 3 and not the 2 of a usage error.
    const ChildOutcome refused = RunChild(Cli({"download-fpga-file", fpga, "logic.bin", "rbf"}));
    EXPECT_EQ(refused.status, kFailed);
    EXPECT_NE(refused.out.find("ROMFEED_FPGA_STORAGE_EXTENSION"), std::string::npos) << refused.out;

    // Numbers are decimal or 0x hexadecimal: "010" is ten, not octal eight.
    const std::string small = folder_ / "small.bin";
    testsupport::WriteFile(small, testsupport::SampleText(32, 9));
    // The 32 bytes go to address 10 in blocks of 16. Read as octal the address would be 8, and the
    // comparison at the end of the test would fail.
    const ChildOutcome decimal = RunChild(Cli({"download-file", small, "010", "16"}));
    EXPECT_EQ(decimal.status, kSuccess) << decimal.err;

    // Stops the instrument, so the storage folder and the flash below are read when nothing can
    // change them any more.
    EXPECT_TRUE(HoldsFirmware(sim));
    EXPECT_EQ(testsupport::ReadFile((sim.storage_dir() / "logic.rbf").string()), testsupport::SampleText(200000, 7));
    const auto contents = sim.flash();
    // 42 is 10 + 32, the end of the small file, so the range compared below exists.
    ASSERT_GE(contents.size(), 42u);
    EXPECT_EQ(std::string(contents.begin() + 10, contents.begin() + 42), testsupport::SampleText(32, 9));
}

// The export commands' progress covers the whole call: it ends at 1 with
// every byte counted as written and as read back, also when the file takes
// more than 300 blocks (where the library's own per-block value is 0).
TEST_F(CliTest, ExportProgressEndsWithEveryByteWrittenAndReadBack)
{
    Plug("EXPORT02");
    const std::string file = folder_ / "blocks.rbf";
    // 6405 bytes: 400 full blocks and one of 5 bytes. The short block shows whether the count is
    // of real bytes or of whole blocks.
    constexpr std::size_t kLength = 16 * 400 + 5;  // 401 blocks of 16 bytes
    testsupport::WriteFile(file, testsupport::SampleText(kLength, 3));
    const struct {
        const char *name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"flash, 401 blocks", {"download-file", "--json", file, "0xC0000", "16"}},
        {"storage", {"download-fpga-file", "--json", file, "blocks.rbf", "rbf"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChildOutcome outcome = RunChild(Cli(c.arguments));
        ASSERT_EQ(outcome.status, kSuccess) << outcome.err;
        const auto lines = JsonLines(outcome);
        const auto progress = Events(lines, "progress");
        ASSERT_FALSE(progress.empty());
        double last = 0;
        for (const auto &event : progress) {
            // Progress may stand still but never goes back, from the first block of the write to
            // the last of the read-back.
            EXPECT_GE(event.at("fraction").get<double>(), last);
            last = event.at("fraction").get<double>();
        }
        EXPECT_EQ(progress.back().at("fraction").get<double>(), 1.0);
        EXPECT_EQ(progress.back().at("written").get<std::uint64_t>(), kLength);
        EXPECT_EQ(progress.back().at("verified").get<std::uint64_t>(), kLength);
        std::vector<std::string> stages;
        for (const auto &event : Events(lines, "stage")) {
            stages.push_back(event.at("stage").get<std::string>());
        }
        EXPECT_NE(std::find(stages.begin(), stages.end(), "write"), stages.end());
        EXPECT_NE(std::find(stages.begin(), stages.end(), "read-back"), stages.end());
    }
}

// Every command that sends a local file, handed a path that cannot be a
// firmware file: one line naming the path and why, status 2, and the
// instrument is not even spoken to.
TEST_F(CliTest, FilesThatCannotBeSentAreRefusedBeforeAnything)
{
    using testsupport::PathKind;
    auto &sim = Plug("PATH01");
    const std::string settingsNamingIt = folder_ / "naming.ini";
    for (const PathKind kind : {PathKind::FifoWithoutWriter, PathKind::DevZero, PathKind::DevNull, PathKind::Socket,
                                PathKind::Folder, PathKind::EmptyFile, PathKind::Unreadable, PathKind::TooLarge}) {
        SCOPED_TRACE(testsupport::KindName(kind));
        // Some kinds cannot be made everywhere. Those are named in the output and passed over, so
        // the rest are still tested.
        if (const std::string why = testsupport::KindUnavailable(kind); !why.empty()) {
            std::printf("skipped: %s\n", why.c_str());
            continue;
        }
        const testsupport::SpecialPath path(folder_.path() / testsupport::KindName(kind), kind, "firmware.bin");
        const std::string &p = path.path();
        // The settings file naming the path as its firmware file.
        const std::string settings = testsupport::ReadFile(settingsPath_);
        // Cuts the text right after "FileName2=", which is 10 characters long, puts the path in
        // and goes on from that line's end. The other settings are unchanged, so the path is the
        // only thing wrong.
        testsupport::WriteFile(settingsNamingIt, settings.substr(0, settings.find("FileName2=") + 10) + p +
                                                     settings.substr(settings.find("\n", settings.find("FileName2="))));
        // The path is given in each way a command accepts one: as --firm, as --boot, through the
        // settings and as an operand. The first word of a pair is the command's name for the
        // expected message.
        const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
            {"update", {"update", "--serial", "PATH01", "--yes", "--settings", settingsPath_, "--firm", p}},
            {"update", {"update", "--serial", "PATH01", "--yes", "--settings", settingsPath_, "--boot", p}},
            {"update", {"update", "--serial", "PATH01", "--yes", "--settings", settingsNamingIt}},
            {"check", {"check", "--serial", "PATH01", p}},
            {"download-file", {"download-file", "--serial", "PATH01", p, "0xC0000", "4096"}},
            {"download-file-ex", {"download-file-ex", "--serial", "PATH01", p, "sys/main.bin", "bin"}},
            {"download-fpga-file", {"download-fpga-file", "--serial", "PATH01", p, "fpga/logic.bin", "bin"}},
        };
        for (const auto &[command, args] : commands) {
            SCOPED_TRACE(args.back());
            const ChildOutcome outcome = RunChild(Cli(args));
            EXPECT_EQ(outcome.status, kUsage) << outcome.err;
            // Compares the whole of standard error, so a second line, a warning or a wrong command
            // name fails as well.
            EXPECT_EQ(outcome.err,
                      "tidewell-cli " + command + ": " + p + ": " + testsupport::RefusalReason(kind) + "\n");
            EXPECT_EQ(outcome.out, "");
        }
    }
    // The trace notes what the instrument receives. One instrument serves all the kinds and
    // commands, so a single look at the end covers them.
    EXPECT_EQ(sim.trace().find(" recv "), std::string::npos) << sim.trace();
}

// A settings file that is a FIFO would hold every read of it for ever.
TEST_F(CliTest, SettingsFileThatIsNoRegularFileIsRefused)
{
    auto &sim = Plug("PATH02");
    const testsupport::SpecialPath fifo(folder_.path(), testsupport::PathKind::FifoWithoutWriter, "fifo.ini");
    // --firm names a good file, so the settings path is the only reason to refuse. A return at all
    // is part of the test, since opening a FIFO without a writer would block.
    const ChildOutcome outcome =
        RunChild(Cli({"update", "--serial", "PATH02", "--yes", "--settings", fifo.path(), "--firm", firmwarePath_}));
    EXPECT_EQ(outcome.status, kUsage) << outcome.err;
    EXPECT_EQ(outcome.err, "tidewell-cli update: " + fifo.path() + ": a FIFO, not a regular file\n");
    EXPECT_EQ(sim.trace().find(" recv "), std::string::npos) << sim.trace();
}

// A damaged package is refused by check and by update as a package for
// another model is, with the damage named; nothing reaches the flash.
TEST_F(CliTest, DamagedPackagesAreRefusedByCheckAndUpdate)
{
    auto &sim = Plug("DAMAGE01");
    // One instrument is used for all the packages, and the trace after the loop covers them
    // together. Each package brings the words that the check must use for its damage.
    for (const auto &package : testsupport::MakeDamagedPackages(folder_.path() / "damaged")) {
        SCOPED_TRACE(package.name);
        const ChildOutcome checked =
            RunChild(Cli({"check", "--serial", "DAMAGE01", "--settings", settingsPath_, package.path}));
        EXPECT_EQ(checked.status, kWrongModel) << checked.err;
        EXPECT_NE(checked.out.find("damaged: " + package.damage), std::string::npos) << checked.out;

        const ChildOutcome updated = RunChild(Cli({"update", "--serial", "DAMAGE01", "--json", "--yes", "--settings",
                                                   settingsPath_, "--firm", package.path}));
        EXPECT_EQ(updated.status, kWrongModel) << updated.err;
        const auto results = Events(JsonLines(updated), "result", "DAMAGE01");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front().at("exit_status").get<int>(), kWrongModel);
        // The result has a name of its own, so a damaged package can be told from one for another
        // model although both give status 1.
        EXPECT_EQ(results.front().at("name").get<std::string>(), "PACKAGE_DAMAGED");
    }
    EXPECT_EQ(sim.trace().find("DIRECTWRITE"), std::string::npos);
}

// logind holds the program's sleep lock while an instrument is written, and
// lets it go when the user abandons the write with a second Ctrl+C.
TEST_F(CliTest, SleepLockIsHeldWhileWritingAndEndsWithCtrlC)
{
    // Made before the update starts, so that the program finds this bus and not the machine's own.
    testsupport::PrivateSystemBus bus;
    // A slow link: the write takes about half a minute.
    Plug("SLEEP01", {"--rate", "2K"});
    testsupport::ChildProgram update(Cli({"update", "--all", "--yes", "--settings", settingsPath_}));
    ASSERT_TRUE(update.WaitForErrorText("SLEEP01: [firm] Transmitting (write).", 60s)) << update.err();
    const auto locks = bus.Inhibitors();
    // Asked while the write is running: exactly one lock, and one that covers both sleep and
    // shutdown and blocks them rather than delaying them.
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].who, "Tidewell");
    EXPECT_EQ(locks[0].what, "sleep:shutdown");
    EXPECT_EQ(locks[0].mode, "block");
    update.Signal(SIGINT);
    // The lock is looked at again only after a real second press; without this wait the two
    // signals could arrive as one.
    ASSERT_TRUE(update.WaitForErrorText("Press Ctrl+C again", 30s)) << update.err();
    update.Signal(SIGINT);
    const ChildOutcome outcome = update.Finish(30s);
    EXPECT_EQ(outcome.signal, SIGINT) << outcome.err;
    // The program has ended by now, and no lock may outlive it.
    EXPECT_TRUE(bus.Inhibitors().empty());
}

// Without a system bus the update tells so once, not once per instrument,
// and both instruments are written.
TEST_F(CliTest, WithoutSystemBusTheUpdateSaysSoOnceAndGoesOn)
{
    // Puts the variable back at the end of the test, so later tests do not run without a bus.
    testsupport::ScopedEnvironment environment;
    // Points to a socket that does not exist in the test's folder, so the connection fails
    // whatever bus the machine has.
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder_ / "no-bus"));
    auto &a = Plug("NOBUS01");
    auto &b = Plug("NOBUS02");
    const ChildOutcome outcome = RunChild(Cli({"update", "--all", "--json", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err;
    const std::string notice = "may sleep or shut down";
    const auto first = outcome.err.find(notice);
    EXPECT_NE(first, std::string::npos) << outcome.err;
    // Searches on from just behind the first hit. Two instruments are updated in one run, so a
    // notice for each of them would be found here.
    EXPECT_EQ(outcome.err.find(notice, first + 1), std::string::npos) << outcome.err;
    EXPECT_EQ(Events(JsonLines(outcome), "result").size(), 2u) << outcome.out;
    EXPECT_TRUE(HoldsFirmware(a));
    EXPECT_TRUE(HoldsFirmware(b));
}

}  // namespace
