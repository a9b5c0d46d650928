// The usbtmc transport and the session logic over it, against a double of
// the kernel driver (no device exists on build machines).
#include "meterio/registry.h"
#include "meterio/transport_usbtmc.h"
#include "tests/meterio/usbtmc_double.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace meterio::test {
namespace {

std::span<const std::byte> bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte *>(text.data()), text.size()};
}

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "meterio-usbtmc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

std::vector<std::string> idn_responder(const std::string &message) {
    if (message == "*IDN?") {
        return {"Maker,Model 7,AB12,1.02\n"};
    }
    if (message.starts_with(":DUMPBIN?")) {
        return {"#212hello, world\n"};
    }
    return {};
}

class UsbtmcTransportTest : public ::testing::Test {
protected:
    UsbtmcTransportTest() : sysfs_(make_temp_dir()) {
        std::vector<std::unique_ptr<Transport>> transports;
        transports.push_back(std::make_unique<UsbtmcTransport>(driver_, sysfs_.class_dir(), sysfs_.dev_dir()));
        registry_ = std::make_unique<Registry>(std::move(transports), [](std::string_view) { return true; });
    }

    FakeInstrument &plug(const std::string &node, const std::string &port, const std::string &serial) {
        sysfs_.add_node(node, port, serial);
        FakeInstrument instrument;
        instrument.node = sysfs_.dev_dir() + "/" + node;
        instrument.respond = idn_responder;
        return driver_.add(std::move(instrument));
    }

    std::shared_ptr<Session> open(const std::string &address) {
        std::int32_t id = -1;
        EXPECT_EQ(registry_->open(address, id), MIO_OK);
        return registry_->find(id);
    }

    std::string receive_text(Session &session, std::size_t size = 256) {
        std::string buffer(size, '\0');
        std::size_t placed = 0;
        EXPECT_EQ(session.receive({reinterpret_cast<std::byte *>(buffer.data()), buffer.size()}, placed), MIO_OK);
        buffer.resize(placed);
        return buffer;
    }

    FakeUsbtmcDriver driver_;
    FakeSysfs sysfs_;
    std::unique_ptr<Registry> registry_;
};

TEST_F(UsbtmcTransportTest, SearchListsUsbDevicesWithUsableSerialNumbers) {
    plug("usbtmc3", "1-2", "AB12");
    plug("usbtmc10", "1-3", "CD34");
    sysfs_.add_node("usbtmc4", "1-4", "has blank");  // refused serial number
    sysfs_.add_node("usbtmc5", "1-5", "");            // no serial attribute
    sysfs_.add_node("usbtmc6", "1-6", "EF56", false); // parent is no USB device
    sysfs_.add_node("usbtmcX", "1-7", "GH78");        // not a usbtmc node name

    std::vector<std::string> addresses;
    ASSERT_EQ(registry_->search(addresses), MIO_OK);
    EXPECT_EQ(addresses, (std::vector<std::string>{"usbtmc:AB12", "usbtmc:CD34"}));
    EXPECT_EQ(driver_.open_descriptors(), 0) << "the search must not open devices";
}

TEST_F(UsbtmcTransportTest, MissingUsbmiscClassMeansNoDevice) {
    std::vector<std::unique_ptr<Transport>> transports;
    transports.push_back(std::make_unique<UsbtmcTransport>(driver_, sysfs_.class_dir() + "/absent", "/dev"));
    Registry registry(std::move(transports), [](std::string_view) { return true; });
    std::vector<std::string> addresses{"stale"};
    EXPECT_EQ(registry.search(addresses), MIO_OK);
    EXPECT_TRUE(addresses.empty());
}

TEST_F(UsbtmcTransportTest, OpensTheNodeOfTheSerialNumberAndSetsItUp) {
    plug("usbtmc3", "1-2", "AB12");
    FakeInstrument &wanted = plug("usbtmc7", "1-3", "CD34");
    auto session = open("usb:CD34");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(driver_.open_descriptors(), 1);
    EXPECT_EQ(wanted.timeout_ms, 10000u);
    EXPECT_TRUE(wanted.eom);

    std::int32_t id = -1;
    EXPECT_EQ(registry_->open("usbtmc:ZZ99", id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(id, -1);
}

TEST_F(UsbtmcTransportTest, TimeoutUnitsBecomeMillisecondsOfAtLeastTheDriverMinimum) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    const struct {
        std::int32_t units;
        MioError result;
        std::uint32_t ms;
    } cases[] = {{1, MIO_OK, 100}, {600, MIO_OK, 60000}, {0, MIO_ERR_ARGUMENT, 60000}, {-5, MIO_ERR_ARGUMENT, 60000}};
    for (const auto &c : cases) {
        EXPECT_EQ(session->set_timeout(c.units), c.result) << c.units;
        EXPECT_EQ(in.timeout_ms, c.ms) << c.units;
    }
}

TEST_F(UsbtmcTransportTest, ReplyIsAssembledFromSeveralInTransfers) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 4;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    EXPECT_EQ(receive_text(*session), "Maker,Model 7,AB12,1.02\n");
    EXPECT_EQ(in.messages, std::vector<std::string>{"*IDN?"});
}

TEST_F(UsbtmcTransportTest, PiecesFormOneMessageWithEndOfMessageOnlyOnTheLast) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_piece(bytes(":DATA #15"), false), MIO_OK);
    ASSERT_EQ(session->send_piece(bytes("ab"), false), MIO_OK);
    ASSERT_EQ(session->send_piece(bytes("cde"), true), MIO_OK);
    EXPECT_EQ(in.messages, std::vector<std::string>{":DATA #15abcde"});
    EXPECT_EQ(in.write_eom, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(in.partial.empty());
}

TEST_F(UsbtmcTransportTest, BlockArrivesInSmallTransfersAndItsLineFeedIsConsumed) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 5;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H00000000,12,BYTE,0")), MIO_OK);
    std::uint32_t length = 0;
    ASSERT_EQ(session->receive_block_header(length), MIO_OK);
    EXPECT_EQ(length, 12u);
    std::string data(13, '\0');
    std::size_t placed = 0;
    bool end = false;
    ASSERT_EQ(session->receive_block_data({reinterpret_cast<std::byte *>(data.data()), data.size()}, placed, end),
              MIO_OK);
    EXPECT_EQ(data.substr(0, placed), "hello, world");
    EXPECT_TRUE(end);
    EXPECT_TRUE(in.replies.empty()) << "the terminating line feed was left unread";
}

TEST_F(UsbtmcTransportTest, TimeoutIsAnErrorAndTheDeviceIsClearedBeforeTheNextExchange) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes("*RST")), MIO_OK);  // no reply
    std::string buffer(16, '\0');
    std::size_t placed = 99;
    EXPECT_EQ(session->receive({reinterpret_cast<std::byte *>(buffer.data()), buffer.size()}, placed),
              MIO_ERR_TIMEOUT);
    EXPECT_EQ(placed, 0u);
    EXPECT_EQ(in.clears, 0);

    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    EXPECT_EQ(in.clears, 1);
    EXPECT_EQ(receive_text(*session), "Maker,Model 7,AB12,1.02\n");
    EXPECT_EQ(in.clears, 1) << "one clear per time-out";
}

TEST_F(UsbtmcTransportTest, EmptyInTransferIsAProtocolError) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    in.zero_length_transfer = true;
    std::string buffer(64, '\0');
    std::size_t placed = 0;
    EXPECT_EQ(session->receive({reinterpret_cast<std::byte *>(buffer.data()), buffer.size()}, placed),
              MIO_ERR_PROTOCOL);
    // The broken exchange is cleared away; the next one works.
    ASSERT_EQ(session->send_message(bytes("*IDN?")), MIO_OK);
    EXPECT_EQ(in.clears, 1);
    EXPECT_EQ(receive_text(*session), "Maker,Model 7,AB12,1.02\n");
}

TEST_F(UsbtmcTransportTest, UnplugInTheMiddleOfABlockIsFinal) {
    FakeInstrument &in = plug("usbtmc0", "1-1", "AB12");
    in.max_transfer = 6;
    in.unplug_after_read_bytes = 10;
    auto session = open("usbtmc:AB12");
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->send_message(bytes(":DUMPBIN? #H0,12,BYTE,0")), MIO_OK);
    std::uint32_t length = 0;
    ASSERT_EQ(session->receive_block_header(length), MIO_OK);
    std::string data(13, '\0');
    std::size_t placed = 0;
    bool end = false;
    EXPECT_EQ(session->receive_block_data({reinterpret_cast<std::byte *>(data.data()), data.size()}, placed, end),
              MIO_ERR_DISCONNECTED);
    EXPECT_FALSE(end);
    const int reads = in.reads;
    EXPECT_EQ(session->send_message(bytes("*IDN?")), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(session->set_timeout(5), MIO_ERR_DISCONNECTED);
    EXPECT_EQ(in.reads, reads);
}

}  // namespace
}  // namespace meterio::test
