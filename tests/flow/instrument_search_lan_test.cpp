// The one instrument search and the identification with instruments on the
// LAN beside simulated USB ones, in a network of the test's own (entered in
// main(), before any thread). Without the namespace every test is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flow/identification.h"
#include "flow/instrument_search.h"
#include "link/meterio.h"
#include "private_network.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace {

std::string g_no_network;  // why there is no private network ("" when there is)

class LanSearch : public testing::Test {
protected:
    void SetUp() override
    {
        if (!g_no_network.empty()) {
            GTEST_SKIP() << g_no_network;
        }
        simDir_ = folder_.path() / "sim";
        std::filesystem::create_directories(simDir_);
        ::setenv("METERIO_SIM_DIR", simDir_.c_str(), 1);
        ::setenv("METERIO_LAN_LOCK_DIR", (folder_.path() / "locks").c_str(), 1);
        usb_ = std::make_unique<testsupport::SimInstrument>(std::vector<std::string>{}, "USB001", simDir_);
        lan_ = std::make_unique<testsupport::LanInstrument>("127.0.0.2", std::vector<std::string>{}, "LAN002");
        // Starting a simulator leaves the link to it alone; the LAN ones too.
        ::setenv("METERIO_TRANSPORTS", "sim,socket,vxi11", 1);
        ::setenv("METERIO_LAN_HOSTS", lan_->resource("vxi11").c_str(), 1);
    }

    testsupport::TempFolder folder_;
    std::filesystem::path simDir_;
    std::unique_ptr<testsupport::SimInstrument> usb_;
    std::unique_ptr<testsupport::LanInstrument> lan_;
};

TEST_F(LanSearch, ListsUsbFirstThenLanWithWireKindAndTransport)
{
    const flow::SearchResult result = flow::SearchInstruments();
    EXPECT_EQ(result.linkResult, MIO_OK);
    ASSERT_EQ(result.instruments.size(), 2u);
    const struct {
        std::int32_t wireKind;
        const char *address, *serial, *transport;
    } expected[] = {{MIO_WIRE_USB, "sim:USB001", "USB001", "sim"}, {MIO_WIRE_LAN, "vxi11:LAN002", "LAN002", "vxi11"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(result.instruments[i].wireKind, expected[i].wireKind);
        EXPECT_EQ(result.instruments[i].address, expected[i].address);
        EXPECT_EQ(result.instruments[i].serial, expected[i].serial);
        EXPECT_EQ(result.instruments[i].transport, expected[i].transport);
    }
}

TEST_F(LanSearch, ALanLockFolderThatIsNotPrivateHidesNoUsbInstrument)
{
    const std::string locks = folder_.path() / "open-locks";
    ASSERT_EQ(::mkdir(locks.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(locks.c_str(), 0777), 0);
    ::setenv("METERIO_LAN_LOCK_DIR", locks.c_str(), 1);
    const flow::SearchResult result = flow::SearchInstruments();
    EXPECT_EQ(result.linkResult, MIO_ERR_ACCESS);
    ASSERT_EQ(result.instruments.size(), 1u);
    EXPECT_EQ(result.instruments[0].address, "sim:USB001");
}

// By serial number the flow finds the instrument where it is listed: the LAN
// one over the LAN, and the identity check compares with that serial number.
TEST_F(LanSearch, IdentifiesALanInstrumentBySerialNumberAndByPlace)
{
    for (const bool byPlace : {false, true}) {
        SCOPED_TRACE(byPlace);
        std::int32_t connection = -1;
        const auto place = flow::LocateInstrument("LAN002");
        ASSERT_TRUE(place.has_value());
        const flow::IdentifyOutcome outcome =
            byPlace ? flow::ConnectAndIdentify(*place, connection) : flow::ConnectAndIdentify("LAN002", connection);
        EXPECT_TRUE(outcome.ok) << outcome.linkError;
        EXPECT_FALSE(outcome.serialDiffers);
        EXPECT_EQ(outcome.fields[2], "LAN002");
        flow::CloseConnection(connection);
    }
    EXPECT_FALSE(flow::LocateInstrument("NOWHERE").has_value());
}

}  // namespace

int main(int argc, char **argv)
{
    g_no_network = testsupport::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
