// The VXI-11 channel against the simulated instrument on the LAN, through
// the Channel interface the session uses: replies and writes of every size
// around the transfer limits, the instrument's lock, clears, the network's
// faults and a read the instrument does not answer in time. Each test runs
// in a network namespace of its own (entered in main(), before any thread);
// without one every test is skipped and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "meterio/session.h"
#include "meterio/transport_vxi11.h"
#include "private_network.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using meterio::Channel;
using meterio::InTransfer;
using testsupport::LanInstrument;

std::string g_no_network;  // why there is no private network ("" when there is)

constexpr const char *kIdn = "KESTRALE,KX740,KX7400112,1.04\n";

std::span<const std::byte> as_bytes(const std::string &text) { return std::as_bytes(std::span(text)); }

// Every byte value, line feeds and '#' included.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

std::string block(const std::string &data) {
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data;
}

// The size of a file whose read-back reply ("#", digit, length, data, line
// feed) is `reply` bytes long.
std::size_t file_for_reply(std::size_t reply) {
    for (std::size_t digits = 1; digits < 10; ++digits) {
        const std::size_t size = reply - 3 - digits;
        if (std::to_string(size).size() == digits) return size;
    }
    return 0;
}

class Vxi11Channel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_no_network.empty()) GTEST_SKIP() << g_no_network;
    }

    static std::unique_ptr<Channel> open(std::uint16_t port = 0, std::chrono::milliseconds timeout = 5s,
                                         const std::string &host = "127.0.0.2") {
        std::unique_ptr<Channel> channel;
        const auto r = meterio::open_vxi11_channel(host, port, "inst0", timeout, channel);
        EXPECT_EQ(r, MIO_OK) << "open " << host;
        return channel;
    }
    static std::string problem(Channel &channel) { return static_cast<meterio::Vxi11Channel &>(channel).problem(); }

    // A whole message, then its whole reply read `step` bytes at a time.
    static std::string query(Channel &channel, const std::string &text, std::size_t step = 64 * 1024) {
        EXPECT_EQ(channel.write(as_bytes(text + "\n"), true), MIO_OK) << problem(channel);
        return read_reply(channel, step);
    }
    static std::string read_reply(Channel &channel, std::size_t step) {
        std::string reply;
        std::vector<std::byte> buffer(step);
        for (InTransfer got; !got.end;) {
            const auto r = channel.read(buffer, buffer.size(), got);
            EXPECT_EQ(r, MIO_OK) << problem(channel);
            if (r != MIO_OK) break;
            reply.append(reinterpret_cast<const char *>(buffer.data()), got.size);
        }
        return reply;
    }
    static void store(Channel &channel, const std::string &name, const std::string &data) {
        ASSERT_EQ(channel.write(as_bytes(":FILE:WRITE:NAME \"" + name + "\"\n"), true), MIO_OK) << problem(channel);
        ASSERT_EQ(channel.write(as_bytes(":FILE:WRITE:EXEC " + block(data) + "\n"), true), MIO_OK) << problem(channel);
    }
    static void ask_for_file(Channel &channel, const std::string &name) {
        ASSERT_EQ(channel.write(as_bytes(":FILE:READ:NAME \"" + name + "\";:FILE:READ:EXEC?\n"), true), MIO_OK)
            << problem(channel);
    }
};

TEST_F(Vxi11Channel, IdnThroughThePortmapperAndThroughTheCorePortGiven) {
    LanInstrument instrument("127.0.0.2");
    for (std::uint16_t port : {std::uint16_t{0}, static_cast<std::uint16_t>(std::stoi(instrument.port("vxi11")))}) {
        SCOPED_TRACE(port);
        auto channel = open(port);
        ASSERT_TRUE(channel);
        EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
        EXPECT_EQ(query(*channel, "*IDN?", 7), kIdn) << "a reply handed out over several reads";
    }
}

TEST_F(Vxi11Channel, AnIpv6AddressIsReached) {
    LanInstrument instrument("[::1]");
    auto channel = open(0, 5s, "::1");
    ASSERT_TRUE(channel);
    EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
}

TEST_F(Vxi11Channel, OpeningWhatIsNotThereSaysSo) {
    LanInstrument instrument("127.0.0.2");
    struct Case {
        const char *host;
        const char *device;
        MioError error;
    };
    for (const Case &c :
         {Case{"127.0.0.2", "inst1", MIO_ERR_NOT_FOUND}, Case{"127.0.0.2", "hislip0", MIO_ERR_NOT_FOUND},
          Case{"127.0.0.3", "inst0", MIO_ERR_NOT_FOUND}, Case{"", "inst0", MIO_ERR_ADDRESS},
          Case{"127.0.0.2", "", MIO_ERR_ADDRESS}}) {
        std::unique_ptr<Channel> channel;
        EXPECT_EQ(meterio::open_vxi11_channel(c.host, 0, c.device, 2s, channel), c.error) << c.host << " " << c.device;
        EXPECT_FALSE(channel);
    }
    // The refused links are gone: the instrument is free.
    auto channel = open();
    ASSERT_TRUE(channel);
    EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
}

// Replies one byte short of, at and one byte past 1024, 4096 and 65536
// bytes, and one past 1 MiB (the most one read asks for), each read in
// pieces of its own length (a read of exactly the size asked for is no end
// unless the instrument says so), of 4096 bytes and in one go.
TEST_F(Vxi11Channel, RepliesOfEveryLengthAroundTheTransferSizesComeBackWhole) {
    LanInstrument instrument("127.0.0.2");
    auto channel = open();
    ASSERT_TRUE(channel);
    for (std::size_t length : {1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u, (1u << 20) + 3}) {
        SCOPED_TRACE(length);
        const std::string data = pattern(file_for_reply(length));
        store(*channel, "reply.bin", data);
        const std::string expected = block(data) + "\n";
        ASSERT_EQ(expected.size(), length);
        for (std::size_t step : {length, std::size_t{4096}, std::size_t{2} << 20}) {
            ask_for_file(*channel, "reply.bin");
            const std::string got = read_reply(*channel, step);
            EXPECT_TRUE(got == expected) << "step " << step << ": " << got.size() << " bytes";
        }
    }
    EXPECT_EQ(query(*channel, "STAT:ERR?"), "0,\"No error\"\n");
}

// A write is cut into pieces of maxRecvSize with END on the message's last
// piece only, also when the message comes in pieces of its own.
TEST_F(Vxi11Channel, WritesLargerThanMaxRecvSizeArriveWhole) {
    for (const char *max_recv_size : {"1024", "1048576"}) {
        SCOPED_TRACE(max_recv_size);
        LanInstrument instrument("127.0.0.2", {"--max-recv-size", max_recv_size});
        auto channel = open();
        ASSERT_TRUE(channel);
        EXPECT_EQ(static_cast<meterio::Vxi11Channel &>(*channel).max_recv_size(),
                  static_cast<std::uint32_t>(std::stoul(max_recv_size)));
        for (std::size_t size : {1000u, 1001u, 4096u, 100000u, 3000000u}) {
            SCOPED_TRACE(size);
            const std::string data = pattern(size);
            store(*channel, "whole.bin", data);
            // The same as a message of three pieces, none on a piece boundary.
            const std::string message = ":FILE:WRITE:EXEC " + block(data) + "\n";
            ASSERT_EQ(channel->write(as_bytes(":FILE:WRITE:NAME \"pieces.bin\"\n"), true), MIO_OK);
            const std::size_t cut1 = message.size() / 3 + 1, cut2 = 2 * message.size() / 3 + 5;
            ASSERT_EQ(channel->write(as_bytes(message.substr(0, cut1)), false), MIO_OK);
            ASSERT_EQ(channel->write(as_bytes(message.substr(cut1, cut2 - cut1)), false), MIO_OK);
            ASSERT_EQ(channel->write(as_bytes(message.substr(cut2)), true), MIO_OK);
            for (const char *name : {"whole.bin", "pieces.bin"}) {
                ask_for_file(*channel, name);
                EXPECT_TRUE(read_reply(*channel, 1 << 20) == block(data) + "\n") << name;
            }
        }
        EXPECT_EQ(query(*channel, "STAT:ERR?"), "0,\"No error\"\n");
    }
}

TEST_F(Vxi11Channel, TheLockHoldsOffASecondChannelUntilTheFirstCloses) {
    LanInstrument instrument("127.0.0.2");
    auto first = open();
    ASSERT_TRUE(first);
    std::unique_ptr<Channel> second;
    EXPECT_EQ(meterio::open_vxi11_channel("127.0.0.2", 0, "inst0", 2s, second), MIO_ERR_IN_USE);
    EXPECT_FALSE(second);
    EXPECT_EQ(query(*first, "*IDN?"), kIdn) << "the first goes on undisturbed";
    first.reset();
    second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(query(*second, "*IDN?"), kIdn);
}

TEST_F(Vxi11Channel, AClearInTheMiddleOfAReplyDropsItsRest) {
    LanInstrument instrument("127.0.0.2");
    auto channel = open();
    ASSERT_TRUE(channel);
    store(*channel, "long.bin", pattern(100000));
    ask_for_file(*channel, "long.bin");
    std::vector<std::byte> part(1000);
    InTransfer got;
    ASSERT_EQ(channel->read(part, part.size(), got), MIO_OK);
    EXPECT_EQ(got.size, 1000u);
    EXPECT_FALSE(got.end);
    EXPECT_EQ(channel->clear(), MIO_OK) << problem(*channel);
    EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
}

// The instrument's own errors on demand: the N-th device_write or
// device_read answers 11 or 15; a clear and the next exchange are fine.
TEST_F(Vxi11Channel, DeviceErrorsMapToOurCodesWithTheirNumber) {
    struct Case {
        const char *fault;
        bool on_read;
        MioError error;
        const char *text;
    };
    for (const Case &c : {Case{"1=11", false, MIO_ERR_IN_USE, "VXI-11 error 11"},
                          Case{"2=15", true, MIO_ERR_TIMEOUT, "VXI-11 error 15"}}) {
        SCOPED_TRACE(c.fault);
        LanInstrument instrument("127.0.0.2", {"--lan-rpc-error", c.fault});
        auto channel = open();
        ASSERT_TRUE(channel);
        const auto written = channel->write(as_bytes("*IDN?\n"), true);
        std::vector<std::byte> buffer(100);
        InTransfer got;
        const auto read = c.on_read ? channel->read(buffer, buffer.size(), got) : MIO_OK;
        EXPECT_EQ(c.on_read ? read : written, c.error);
        EXPECT_NE(problem(*channel).find(c.text), std::string::npos) << problem(*channel);
        EXPECT_EQ(channel->clear(), MIO_OK) << problem(*channel);
        EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
    }
}

// A reset in the middle of a call is the instrument gone for this channel;
// the instrument itself drops the link and its lock, so a new channel works.
TEST_F(Vxi11Channel, AResetMidWriteOrMidReadEndsTheChannelAndANewOneWorks) {
    const testsupport::TempFolder folder;
    const auto storage = (folder.path() / "storage").string();
    std::filesystem::create_directory(storage);
    {
        LanInstrument instrument("127.0.0.2", {"--storage-dir", storage});
        auto channel = open();
        ASSERT_TRUE(channel);
        store(*channel, "long.bin", pattern(65536));
        EXPECT_EQ(query(*channel, "STAT:ERR?"), "0,\"No error\"\n");
    }
    LanInstrument instrument("127.0.0.2", {"--storage-dir", storage, "--lan-reset-after", "4000"});
    {
        auto channel = open();
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->write(as_bytes(":FILE:WRITE:NAME \"cut.bin\"\n"), true), MIO_OK);
        EXPECT_EQ(channel->write(as_bytes(":FILE:WRITE:EXEC " + block(pattern(10000)) + "\n"), true),
                  MIO_ERR_DISCONNECTED);
        EXPECT_EQ(channel->clear(), MIO_ERR_DISCONNECTED) << "final";
    }
    {
        auto channel = open();
        ASSERT_TRUE(channel);
        ask_for_file(*channel, "long.bin");
        // Small reads: many device_read calls until the reset cuts one.
        std::vector<std::byte> buffer(256);
        InTransfer got;
        MioError r = MIO_OK;
        std::size_t total = 0;
        while (r == MIO_OK && !got.end) {
            r = channel->read(buffer, buffer.size(), got);
            total += got.size;
        }
        EXPECT_EQ(r, MIO_ERR_DISCONNECTED) << "after " << total << " bytes";
        EXPECT_EQ(channel->write(as_bytes("*IDN?\n"), true), MIO_ERR_DISCONNECTED);
    }
    auto channel = open();
    ASSERT_TRUE(channel);
    EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
}

TEST_F(Vxi11Channel, ASilentInstrumentTimesOutInsteadOfHanging) {
    LanInstrument instrument("127.0.0.2", {"--lan-silent"});
    for (std::uint16_t port : {std::uint16_t{0}, static_cast<std::uint16_t>(std::stoi(instrument.port("vxi11")))}) {
        std::unique_ptr<Channel> channel;
        EXPECT_EQ(meterio::open_vxi11_channel("127.0.0.2", port, "inst0", 300ms, channel), MIO_ERR_TIMEOUT) << port;
        EXPECT_FALSE(channel);
    }
}

// The session's logic over the channel as over USB: after the instrument's
// time-out (error 15 on the first device_read) the session clears before its
// next exchange, and a block is then written and read back in parts.
TEST_F(Vxi11Channel, ASessionClearsAfterAFailureAndReadsBlocks) {
    LanInstrument instrument("127.0.0.2", {"--lan-rpc-error", "2=15"});
    auto channel = open();
    ASSERT_TRUE(channel);
    meterio::Session session(std::move(channel));
    std::string reply(100, '\0');
    std::size_t placed = 0;
    ASSERT_EQ(session.send_message(as_bytes(std::string("*IDN?"))), MIO_OK);
    EXPECT_EQ(session.receive(std::as_writable_bytes(std::span(reply)), placed), MIO_ERR_TIMEOUT);

    const std::string data = pattern(100000);
    ASSERT_EQ(session.send_message(as_bytes(std::string(":FILE:WRITE:NAME \"block.bin\""))), MIO_OK);
    ASSERT_EQ(session.send_message(as_bytes(":FILE:WRITE:EXEC " + block(data))), MIO_OK);
    ASSERT_EQ(session.send_message(as_bytes(std::string(":FILE:READ:NAME \"block.bin\";:FILE:READ:EXEC?"))), MIO_OK);
    std::uint32_t length = 0;
    ASSERT_EQ(session.receive_block_header(length), MIO_OK);
    ASSERT_EQ(length, data.size());
    std::string got(length, '\0');
    std::size_t done = 0;
    for (bool end = false; !end;) {
        const auto part =
            std::as_writable_bytes(std::span(got)).subspan(done, std::min<std::size_t>(30000, length - done));
        ASSERT_EQ(session.receive_block_data(part, placed, end), MIO_OK);
        done += placed;
    }
    EXPECT_TRUE(got == data);

    ASSERT_EQ(session.send_message(as_bytes(std::string("*IDN?"))), MIO_OK);
    ASSERT_EQ(session.receive(std::as_writable_bytes(std::span(reply)), placed), MIO_OK);
    EXPECT_EQ(reply.substr(0, placed), kIdn);
}

// Every answer comes 3 s late: a read with a time-out of 300 ms is still
// unanswered after the instrument's io_timeout and the channel's margin, is
// aborted on the abort channel and fails with a time-out; its late answer
// is taken out of the way, and the channel goes on.
TEST_F(Vxi11Channel, AReadStuckPastItsTimeOutIsAbortedAndTheChannelGoesOn) {
    LanInstrument instrument("127.0.0.2", {"--latency", "3000"});
    auto channel = open(0, 10s);
    ASSERT_TRUE(channel);
    ASSERT_EQ(channel->write(as_bytes("*IDN?\n"), true), MIO_OK) << problem(*channel);
    ASSERT_EQ(channel->set_timeout(300ms), MIO_OK);
    std::vector<std::byte> buffer(100);
    InTransfer got;
    EXPECT_EQ(channel->read(buffer, buffer.size(), got), MIO_ERR_TIMEOUT);
    EXPECT_EQ(got.size, 0u) << "a time-out is never a partial read";
    EXPECT_NE(problem(*channel).find("aborted"), std::string::npos) << problem(*channel);
    ASSERT_EQ(channel->set_timeout(10s), MIO_OK);
    EXPECT_EQ(channel->clear(), MIO_OK) << problem(*channel);
    EXPECT_EQ(query(*channel, "*IDN?"), kIdn);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_no_network = testsupport::EnterPrivateNetwork();
    return RUN_ALL_TESTS();
}
