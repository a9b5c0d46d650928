// tidewell-cli with instruments on the LAN beside simulated USB ones, in a
// network of the test's own (entered in main(), before any thread): the LAN
// instruments take their standard ports at 127.0.0.x and nothing leaves the
// machine. Without the namespace every test is skipped and says why.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_program.h"
#include "json_lines.h"
#include "private_network.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "tests/support/sample_bytes.h"

namespace {

using testsupport::ChildOutcome;
using testsupport::LanInstrument;
using testsupport::RunChild;
using testsupport::SimInstrument;
using testsupport::TempFolder;

std::string g_no_network;  // why there is no private network ("" when there is)

// Must stay equal to the address in the [FirmwareFlashWrite] section that SetUp writes, since
// HoldsFirmware looks for the bytes here.
constexpr std::uint32_t kFirmwareAddress = 0xC0000;
enum Status { kSuccess = 0, kUsage = 2 };

// Takes the words by value, so the program's path goes in front of this function's own copy.
std::vector<std::string> Cli(std::vector<std::string> args)
{
    args.insert(args.begin(), TIDEWELL_CLI_PATH);
    return args;
}

// Gives each test a folder of its own for the simulated instruments, the LAN locks, the history
// and the settings. The places are passed on through environment variables, which the command line
// inherits when RunChild starts it.
class CliLanTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before any folder or variable is made, and GoogleTest then
        // leaves the test's body out.
        if (!g_no_network.empty()) {
            GTEST_SKIP() << g_no_network;
        }
        simDir_ = folder_.path() / "sim";
        std::filesystem::create_directories(simDir_);
        ::setenv("METERIO_SIM_DIR", simDir_.c_str(), 1);
        ::setenv("METERIO_LAN_LOCK_DIR", (folder_.path() / "locks").c_str(), 1);
        ::unsetenv("METERIO_LAN_HOSTS");
        ::setenv("TIDEWELL_HISTORY", (folder_.path() / "history.sqlite").c_str(), 1);
        // 70000 is no multiple of the settings' writesize: four blocks of 16384 make 65536 and
        // leave a short one of 4464 bytes.
        firmware_ = testsupport::SampleText(70000, 1);
        firmwarePath_ = folder_.path() / "kx740.firm";
        testsupport::WriteFile(firmwarePath_, firmware_);
        settingsPath_ = folder_.path() / "line.ini";
        // check1=0 and check2=1 select the second entry alone, so the "boot.bin" of the first
        // entry need not exist.
        testsupport::WriteFile(
            settingsPath_, "[Version]\nMaker=KESTRALE\nProduct=Quillon\nVersion=200\n"
                           "[Title]\nLabel=Firmware Update tool\nModel=KX740\n"
                           "[TargetNum]\nNum=2\n[mode]\nType=1\n"
                           "[EndLabel]\nSuccess=Update has completed successfully.\nError=Update has failed.\n"
                           "[DownLoadMode]\nQueryMode=0\nResetMode=0\n"
                           "[FirmwareFlashWrite]\naddress=0x000C0000\nwritesize=16384\n"
                           "[SourceName]\nFileName1=boot.bin\nFileName2=" +
                               firmwarePath_ + "\n[ExtName]\next1=bin\next2=firm\n[CheckData]\ncheck1=0\ncheck2=1\n");
    }

    // The reference stays good while more instruments are added: the vector moves its pointers
    // when it grows, not the instruments. The transports are set again after the start, because
    // the start changes them.
    SimInstrument &PlugUsb(const std::string &serial)
    {
        instruments_.push_back(std::make_unique<SimInstrument>(std::vector<std::string>{}, serial, simDir_));
        EnableLanTransports();
        return *instruments_.back();
    }

    // A LAN instrument; configured, its resource joins METERIO_LAN_HOSTS.
    LanInstrument &StartLan(const std::string &ip, const std::string &serial, const std::string &transport,
                            bool configured = true)
    {
        auto lan = std::make_unique<LanInstrument>(ip, std::vector<std::string>{}, serial);
        // Taken before the move, and as a LanInstrument, because the vector keeps only
        // SimInstrument pointers and resource() is needed below.
        LanInstrument &started = *lan;
        instruments_.push_back(std::move(lan));
        EnableLanTransports();
        if (configured) {
            const char *hosts = std::getenv("METERIO_LAN_HOSTS");
            // The old value is copied into the new text before setenv replaces it. A second
            // configured instrument is appended after a comma, so the variable lists them in the
            // order they were started.
            const std::string text = (hosts != nullptr ? std::string(hosts) + "," : "") + started.resource(transport);
            ::setenv("METERIO_LAN_HOSTS", text.c_str(), 1);
        }
        return started;
    }

    // A simulator's start leaves the link to its own transport.
    static void EnableLanTransports() { ::setenv("METERIO_TRANSPORTS", "sim,socket,vxi11", 1); }

    // The firmware is at its address in the instrument's flash (stops it).
    ::testing::AssertionResult HoldsFirmware(SimInstrument &sim)
    {
        // The instrument is gone after this, so a test calls the check once it has no more use for
        // it.
        sim.stop();
        const auto flash = sim.flash();
        // Checked first so that the range compared below lies inside the flash: 0xC0000 is 786432,
        // and with 70000 bytes the flash must have at least 856432.
        if (flash.size() < kFirmwareAddress + firmware_.size()) {
            return ::testing::AssertionFailure() << sim.serial() << ": flash of " << flash.size() << " bytes";
        }
        if (std::string(flash.begin() + kFirmwareAddress,
                        flash.begin() + kFirmwareAddress + static_cast<long>(firmware_.size())) != firmware_) {
            return ::testing::AssertionFailure() << sim.serial() << ": the firmware is not in flash";
        }
        return ::testing::AssertionSuccess();
    }

    // Output that does not parse is recorded as a failure but does not end the test; the caller
    // gets an empty list and has to check its size before indexing.
    static std::vector<nlohmann::json> JsonLines(const ChildOutcome &outcome)
    {
        const auto lines = testsupport::ParseJsonLines(outcome.out);
        EXPECT_TRUE(lines.has_value()) << "not JSON lines:\n" << outcome.out;
        return lines.value_or(std::vector<nlohmann::json>{});
    }

    TempFolder folder_;
    std::filesystem::path simDir_;
    std::string firmware_;
    std::string firmwarePath_;
    std::string settingsPath_;
    // Declared last and so destroyed first: the instruments end before the folder they work in.
    std::vector<std::unique_ptr<SimInstrument>> instruments_;
};

TEST_F(CliLanTest, ListShowsUsbAndLanInstrumentsWithTransportAndResource)
{
    PlugUsb("USB001");
    StartLan("127.0.0.2", "LAN002", "socket");
    // Left out of METERIO_LAN_HOSTS, so the --host option below is what makes it known.
    const auto &byHost = StartLan("127.0.0.3", "LAN003", "vxi11", false);

    const ChildOutcome json = RunChild(Cli({"list", "--json", "--host", byHost.resource("vxi11")}));
    ASSERT_EQ(json.status, kSuccess) << json.err;
    const auto lines = JsonLines(json);
    struct Row {
        std::string serial, transport, address, resource;
    };
    // The rows are compared by position, so the order of the listing is tested too, not just its
    // contents.
    const std::vector<Row> expected = {
        {"USB001", "sim", "sim:USB001", "SIM0::USB001::INSTR"},  // USB first
        {"LAN002", "socket", "socket:LAN002", "TCPIP0::127.0.0.2::5025::SOCKET"},
        {"LAN003", "vxi11", "vxi11:LAN003", "TCPIP0::127.0.0.3::inst0::INSTR"},
    };
    ASSERT_EQ(lines.size(), expected.size()) << json.out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].at("serial").get<std::string>(), expected[i].serial);
        EXPECT_EQ(lines[i].at("transport").get<std::string>(), expected[i].transport);
        EXPECT_EQ(lines[i].at("address").get<std::string>(), expected[i].address);
        EXPECT_EQ(lines[i].at("resource").get<std::string>(), expected[i].resource);
        EXPECT_TRUE(lines[i].at("update_mode").get<bool>()) << expected[i].serial;
        EXPECT_EQ(lines[i].at("model").get<std::string>(), "KX740");
    }

    // Without --host the instrument only it named is not asked.
    const ChildOutcome text = RunChild(Cli({"list"}));
    ASSERT_EQ(text.status, kSuccess) << text.err;
    EXPECT_NE(text.out.find("TCPIP0::127.0.0.2::5025::SOCKET"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("socket"), std::string::npos) << text.out;
    // The instrument is still running; it is absent because neither the variable nor an option
    // names it.
    EXPECT_EQ(text.out.find("LAN003"), std::string::npos) << text.out;
}

TEST_F(CliLanTest, UpdateBySerialWritesAndVerifiesTheLanInstrument)
{
    auto &usb = PlugUsb("USB001");
    auto &lan = StartLan("127.0.0.2", "LAN002", "vxi11");
    const ChildOutcome outcome =
        RunChild(Cli({"update", "--serial", "LAN002", "--json", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err << outcome.out;
    EXPECT_TRUE(HoldsFirmware(lan));
    EXPECT_FALSE(HoldsFirmware(usb));  // not chosen: not written
}

TEST_F(CliLanTest, UpdateAllWritesUsbAndLanInstruments)
{
    auto &usb = PlugUsb("USB001");
    auto &lan = StartLan("127.0.0.2", "LAN002", "socket");
    const ChildOutcome outcome = RunChild(Cli({"update", "--all", "--json", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(outcome.status, kSuccess) << outcome.err << outcome.out;
    EXPECT_TRUE(HoldsFirmware(usb));
    EXPECT_TRUE(HoldsFirmware(lan));
}

// One instrument reachable two ways: by serial number it is ambiguous, by
// resource name it is not.
TEST_F(CliLanTest, ASerialNumberOnTwoTransportsIsNamedByResource)
{
    // The same serial number on both transports is what makes the name ambiguous.
    PlugUsb("TWICE1");
    auto &lan = StartLan("127.0.0.2", "TWICE1", "socket");
    const ChildOutcome ambiguous =
        RunChild(Cli({"update", "--serial", "TWICE1", "--json", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(ambiguous.status, kUsage);
    EXPECT_NE(ambiguous.err.find("reachable over sim (SIM0::TWICE1::INSTR), socket (TCPIP0::127.0.0.2::5025::SOCKET)"),
              std::string::npos)
        << ambiguous.err;

    const ChildOutcome named = RunChild(
        Cli({"update", "--serial", "tcpip::127.0.0.2::5025::socket", "--json", "--yes", "--settings", settingsPath_}));
    EXPECT_EQ(named.status, kSuccess) << named.err << named.out;
    EXPECT_TRUE(HoldsFirmware(lan));
}

TEST_F(CliLanTest, AMalformedHostIsAUsageError)
{
    // The faults are a space in the host, two resources in one option, a port above 65535, a bare
    // address and an empty host. No instrument is started, so status 2 shows that the name is
    // judged before a search.
    const std::vector<std::vector<std::string>> cases = {
        {"list", "--host", "TCPIP::bad host::INSTR"},
        {"list", "--host", "TCPIP::127.0.0.2::INSTR,TCPIP::127.0.0.3::INSTR"},  // one resource per --host
        {"update", "--all", "--yes", "--host", "TCPIP::127.0.0.2::70000::SOCKET"},
        {"check", "--host", "127.0.0.2"},
        {"download-file", "--host", "TCPIP::::INSTR", "x.firm", "0", "4096"},
    };
    for (const auto &args : cases) {
        const ChildOutcome outcome = RunChild(Cli(args));
        EXPECT_EQ(outcome.status, kUsage) << args.back() << "\n" << outcome.err;
        EXPECT_NE(outcome.err.find("is not a LAN resource name"), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes before the tests because the instruments and the command line they start inherit the
    // network this process is in.
    g_no_network = testsupport::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
