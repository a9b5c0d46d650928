// The real libmeterio.so against instrument-sim on the network, in a network
// namespace of the test's own (entered in main(), before any thread): the
// instruments take their standard ports at 127.0.0.x and nothing leaves the
// machine. Without the namespace every test is skipped and says why.
//
// Each test runs for every LAN transport of the link listed in kTransports.
#include "link/meterio.h"
#include "tests/support/link_calls.h"
#include "tests/support/private_network.h"
#include "tests/support/sim_process.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::LanInstrument;
using testsupport::link::Connection;
using testsupport::link::query;

std::string g_no_network;  // why there is no private network ("" when there is)

const std::vector<std::string> kTransports = {"socket", "vxi11"};

std::vector<std::string> search(MioError expected = MIO_OK) {
    std::array<MioDeviceRecord, 16> table{};
    std::int32_t count = -1;
    EXPECT_EQ(MioSearchDevices(MIO_WIRE_LAN, table.data(), static_cast<std::int32_t>(table.size()), &count, nullptr),
              expected);
    std::vector<std::string> addresses;
    for (std::int32_t i = 0; i < count; ++i) {
        addresses.emplace_back(table[static_cast<std::size_t>(i)].address);
    }
    return addresses;
}

// A child process of the test that runs `body` (its exit status) while the
// test waits for it; it is reaped by the destructor.
class OtherProcess {
public:
    // body runs in the child after the fork; `ready` is written to once the
    // child has done what the test waits for, and the child then waits for
    // the test to close its end of `release`.
    template <typename Body>
    explicit OtherProcess(Body body) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char status = static_cast<char>(body());
            [[maybe_unused]] auto n = ::write(ready[1], &status, 1);
            char byte;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    ~OtherProcess() {
        finish();
        ::close(ready_);
    }
    // What body returned, once it has.
    int result() {
        char status = -1;
        if (::read(ready_, &status, 1) != 1) {
            return -1;
        }
        return status;
    }
    pid_t pid() const { return pid_; }
    void finish() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
};

class LanLink : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!g_no_network.empty()) {
            GTEST_SKIP() << g_no_network;
        }
        ::setenv("METERIO_TRANSPORTS", transport().c_str(), 1);
        ::setenv("METERIO_LAN_LOCK_DIR", (locks_.path() / "locks").c_str(), 1);
        ::unsetenv("METERIO_LAN_HOSTS");
    }

    const std::string &transport() const { return GetParam(); }

    void configure(const std::vector<std::string> &resources) {
        std::string text;
        for (const auto &r : resources) {
            text += (text.empty() ? "" : ",") + r;
        }
        ::setenv("METERIO_LAN_HOSTS", text.c_str(), 1);
    }

    // An instrument at ip, configured for the search.
    LanInstrument &start(const std::string &ip, const std::string &serial, std::vector<std::string> extra = {}) {
        instruments_.push_back(std::make_unique<LanInstrument>(ip, std::move(extra), serial));
        std::vector<std::string> resources;
        for (const auto &i : instruments_) {
            resources.push_back(i->resource(transport()));
        }
        configure(resources);
        return *instruments_.back();
    }

    void open(const std::string &address, Connection &c) {
        ASSERT_EQ(MioInitialize(MIO_WIRE_LAN, address.c_str(), &c.id), MIO_OK) << address;
    }

    testsupport::TempFolder locks_;
    std::vector<std::unique_ptr<LanInstrument>> instruments_;
};

TEST_P(LanLink, SearchListsTheAnsweringInstrumentsBySerialNumber) {
    start("127.0.0.2", "LAN0002");
    start("127.0.0.3", "LAN0003");
    start("127.0.0.4", "LAN0004", {"--lan-silent"});
    // Nobody listens at 127.0.0.5, and a bad entry is skipped.
    configure({instruments_[0]->resource(transport()), "TCPIP::bad host::INSTR", instruments_[1]->resource(transport()),
               instruments_[2]->resource(transport()), "TCPIP::127.0.0.5::5025::SOCKET", "TCPIP::127.0.0.5::INSTR"});

    const auto found = search();
    EXPECT_EQ(found, (std::vector<std::string>{transport() + ":LAN0002", transport() + ":LAN0003"}));

    MioDeviceRecord record{};
    std::snprintf(record.address, sizeof record.address, "%s", found.empty() ? "" : found[0].c_str());
    std::array<char, MIO_SERIAL_MAX + 1> serial{};
    EXPECT_EQ(MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()), &record), MIO_OK);
    EXPECT_STREQ(serial.data(), "LAN0002");

    // The USB wire does not see them, nor they the USB addresses.
    std::array<MioDeviceRecord, 4> table{};
    std::int32_t count = -1;
    EXPECT_EQ(MioSearchDevices(MIO_WIRE_USB, table.data(), 4, &count, nullptr), MIO_OK);
    EXPECT_EQ(count, 0);
    Connection c;
    EXPECT_EQ(MioInitialize(MIO_WIRE_USB, (transport() + ":LAN0002").c_str(), &c.id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, "usb:LAN0002", &c.id), MIO_ERR_NOT_FOUND);
}

TEST_P(LanLink, OpensByRecordOrResourceAndVerifiesTheSerialNumber) {
    auto &first = start("127.0.0.2", "LAN0002");
    start("127.0.0.3", "LAN0003");
    {
        Connection c;
        open(first.record(transport()), c);
        EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
    }
    {
        Connection c;
        open(first.resource(transport()), c);
        EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
    }
    Connection c;
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, (transport() + ":LAN0009").c_str(), &c.id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(c.id, -1);
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, "TCPIP::127.0.0.2::0::SOCKET", &c.id), MIO_ERR_ADDRESS);
    // Nothing listens at 127.0.0.9.
    const std::string nobody = transport() == "socket" ? "TCPIP::127.0.0.9::5025::SOCKET" : "TCPIP::127.0.0.9::INSTR";
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, nobody.c_str(), &c.id), MIO_ERR_NOT_FOUND);
    const std::string too_long = "TCPIP::" + std::string(290, 'a') + "::5025::SOCKET";
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, too_long.c_str(), &c.id), MIO_ERR_ADDRESS);
    EXPECT_EQ(MioInitialize(5, first.resource(transport()).c_str(), &c.id), MIO_ERR_WIRE_KIND);
    EXPECT_EQ(MioInitialize(MIO_WIRE_USB, first.resource(transport()).c_str(), &c.id), MIO_ERR_ADDRESS);
}

TEST_P(LanLink, RecordOfAnInstrumentThatChangedIsNotFound) {
    start("127.0.0.2", "LAN0002", {"--idn-serial", "OTHER01"});
    Connection c;
    EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, (transport() + ":LAN0002").c_str(), &c.id), MIO_ERR_NOT_FOUND);
    EXPECT_EQ(search(), std::vector<std::string>{transport() + ":OTHER01"});
}

TEST_P(LanLink, BlockRepliesAndOddSizedWritesReadBack) {
    auto &sim = start("127.0.0.2", "LAN0002");
    Connection c;
    open(sim.record(transport()), c);
    // Bytes of every value: the blocks hold line feeds and "#" everywhere.
    std::vector<std::uint8_t> data(65537);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    testsupport::link::direct_write(c.id, data, 1021);
    for (const std::size_t length : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                                     std::size_t{4096}, std::size_t{65536}, std::size_t{65537}}) {
        testsupport::link::request_dump(c.id, length);
        std::int32_t announced = -1;
        ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK) << length;
        ASSERT_EQ(announced, static_cast<std::int32_t>(length));
        std::vector<std::uint8_t> got;
        std::int32_t end = 0;
        while (end == 0) {
            std::array<std::uint8_t, 3000> buffer{};
            std::int32_t received = 0;
            ASSERT_EQ(MioReceiveBlockData(c.id, buffer.data(), 3000, &received, &end), MIO_OK);
            got.insert(got.end(), buffer.begin(), buffer.begin() + received);
        }
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), data.begin() + static_cast<long>(length)) &&
                    got.size() == length)
            << length;
        // The block's line feed went with it: the next reply starts clean.
        EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");
    }
}

// The link ends each message exactly once: a line feed of the caller's is
// not doubled, and a block whose last byte is a line feed still gets one.
TEST_P(LanLink, MessageEndsOnceWhateverItsLastByte) {
    auto &sim = start("127.0.0.2", "LAN0002");
    Connection c;
    open(sim.record(transport()), c);
    ASSERT_EQ(MioSetTimeout(c.id, 20), MIO_OK);
    const char with_line_feed[] = "*IDN?\n";
    ASSERT_EQ(MioSendOnly(c.id, with_line_feed, 6, 1), MIO_OK);
    EXPECT_EQ(testsupport::link::receive_all(c.id), "KESTRALE,KX740,LAN0002,1.04\n");
    EXPECT_EQ(query(c.id, "STATUS:ERROR?"), "0,\"No error\"\n");

    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
        const std::vector<std::uint8_t> line_feeds(7, '\n');
        testsupport::link::direct_write(c.id, line_feeds, piece);
        testsupport::link::request_dump(c.id, line_feeds.size());
        std::int32_t announced = -1;
        ASSERT_EQ(MioReceiveBlockHeader(c.id, &announced), MIO_OK);
        std::array<std::uint8_t, 16> buffer{};
        std::int32_t received = 0, end = 0;
        ASSERT_EQ(MioReceiveBlockData(c.id, buffer.data(), 16, &received, &end), MIO_OK);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + received), line_feeds) << piece;
        EXPECT_EQ(end, 1);
    }
}

TEST_P(LanLink, TimeOutClearsAndTheNextExchangeWorks) {
    auto &sim = start("127.0.0.2", "LAN0002");
    Connection c;
    open(sim.record(transport()), c);
    ASSERT_EQ(MioSetTimeout(c.id, 2), MIO_OK);
    // A command without a reply: reading waits in vain.
    ASSERT_EQ(MioSend(c.id, ":DUMPENABLE"), MIO_OK);
    std::array<char, 64> buffer{};
    std::int32_t length = -1;
    EXPECT_EQ(MioReceive(c.id, buffer.data(), 64, &length), MIO_ERR_TIMEOUT);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(MioGetLastError(c.id), MIO_ERR_TIMEOUT);
    ASSERT_EQ(MioSetTimeout(c.id, MIO_DEFAULT_TIMEOUT), MIO_OK);
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
}

TEST_P(LanLink, PeerResetIsDisconnectedAndTheInstrumentOpensAgain) {
    // Every connection is reset after that many bytes in: past the open's
    // own exchanges and one query (a VXI-11 open makes a link, takes the
    // lock, clears and asks *IDN?: about 320 bytes; a query about 140),
    // well within the twenty queries.
    auto &sim = start("127.0.0.2", "LAN0002", {"--lan-reset-after", transport() == "vxi11" ? "700" : "40"});
    {
        Connection c;
        open(sim.record(transport()), c);
        MioError last = MIO_OK;
        for (int i = 0; i < 20 && last == MIO_OK; ++i) {
            last = static_cast<MioError>(MioSend(c.id, "*IDN?"));
            if (last == MIO_OK) {
                std::array<char, 128> buffer{};
                std::int32_t length = 0;
                last = static_cast<MioError>(MioReceive(c.id, buffer.data(), 128, &length));
            }
        }
        EXPECT_EQ(last, MIO_ERR_DISCONNECTED);
        EXPECT_EQ(MioSend(c.id, "*IDN?"), MIO_ERR_DISCONNECTED);  // final for the id
    }
    Connection again;
    open(sim.resource(transport()), again);
    EXPECT_EQ(query(again.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
}

TEST_P(LanLink, HeldInstrumentIsListedWithoutBeingAskedAndRefusedToOthers) {
    auto &held = start("127.0.0.2", "LAN0002");
    start("127.0.0.3", "LAN0003");
    Connection c;
    open(held.resource(transport()), c);
    const int before = held.connections();
    ASSERT_GT(before, 0);  // the trace counts connections

    OtherProcess searcher([&] {
        const auto found = search();
        Connection other;
        const bool refused =
            MioInitialize(MIO_WIRE_LAN, held.record(transport()).c_str(), &other.id) == MIO_ERR_IN_USE &&
            MioInitialize(MIO_WIRE_LAN, held.resource(transport()).c_str(), &other.id) == MIO_ERR_IN_USE;
        const bool listed = found == std::vector<std::string>{transport() + ":LAN0002", transport() + ":LAN0003"};
        return (listed ? 1 : 0) | (refused ? 2 : 0);
    });
    EXPECT_EQ(searcher.result(), 3);
    searcher.finish();
    EXPECT_EQ(held.connections(), before);
    // The connection was not disturbed.
    EXPECT_EQ(query(c.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
}

TEST_P(LanLink, InUseAcrossProcessesNamesTheHolder) {
    auto &sim = start("127.0.0.2", "LAN0002");
    OtherProcess holder([&] {
        std::int32_t id = -1;
        return MioInitialize(MIO_WIRE_LAN, sim.resource(transport()).c_str(), &id);
    });
    ASSERT_EQ(holder.result(), MIO_OK);
    for (const auto &address : {sim.record(transport()), sim.resource(transport())}) {
        Connection c;
        EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, address.c_str(), &c.id), MIO_ERR_IN_USE) << address;
        std::array<char, 128> text{};
        ASSERT_EQ(MioDescribeHolder(MIO_WIRE_LAN, address.c_str(), text.data(), 128), MIO_OK) << address;
        EXPECT_EQ(std::string(text.data()).rfind("in use by process " + std::to_string(holder.pid()), 0), 0u)
            << text.data();
    }
    holder.finish();
    Connection c;
    open(sim.record(transport()), c);
    std::array<char, 128> text{};
    EXPECT_EQ(MioDescribeHolder(MIO_WIRE_LAN, sim.resource(transport()).c_str(), text.data(), 128), MIO_OK);
}

// Faults of the instrument and of its network: each ends the exchange with a
// clear error, and a next connection, to the instrument started again
// without the fault, works.
TEST_P(LanLink, FaultsEndWithAClearErrorAndTheNextConnectionWorks) {
    struct Case {
        const char *name;
        std::vector<std::string> options;  // of the faulty instrument
        const char *only;                  // the one transport it applies to, or ""
        bool killed;                       // the instrument is killed once the connection is open
        MioError open;                     // MioInitialize by resource name
        MioError exchange;                 // the first query after it, when it opened
    };
    // The open asks *IDN? itself: on VXI-11 its device_write and device_read
    // are calls 1 and 2, so call 3 is the test's first.
    const std::vector<Case> cases = {
        {"accepts slowly, within the time-out", {"--lan-accept-delay", "300"}, "", false, MIO_OK, MIO_OK},
        {"accepts and never answers", {"--lan-silent"}, "", false, MIO_ERR_OPEN, MIO_OK},
        {"killed while connected", {}, "", true, MIO_OK, MIO_ERR_DISCONNECTED},
        {"io time-out on demand", {"--lan-rpc-error", "3=15"}, "vxi11", false, MIO_OK, MIO_ERR_TIMEOUT},
        {"locked by another link on demand", {"--lan-rpc-error", "3=11"}, "vxi11", false, MIO_OK, MIO_ERR_IN_USE},
    };
    for (const auto &c : cases) {
        if (*c.only != '\0' && transport() != c.only) {
            continue;
        }
        SCOPED_TRACE(c.name);
        auto &faulty = start("127.0.0.2", "LAN0002", c.options);
        {
            Connection first;
            EXPECT_EQ(MioInitialize(MIO_WIRE_LAN, faulty.resource(transport()).c_str(), &first.id), c.open);
            if (c.open == MIO_OK && first.id > 0) {
                if (c.killed) {
                    faulty.kill();
                }
                MioError result = static_cast<MioError>(MioSend(first.id, "*IDN?"));
                if (result == MIO_OK) {
                    std::array<char, 128> buffer{};
                    std::int32_t length = 0;
                    result = static_cast<MioError>(MioReceive(first.id, buffer.data(), 128, &length));
                }
                EXPECT_EQ(result, c.exchange);
            }
        }
        faulty.stop();
        auto &healthy = start("127.0.0.2", "LAN0002");
        {
            Connection next;
            open(healthy.resource(transport()), next);
            EXPECT_EQ(query(next.id, "*IDN?"), "KESTRALE,KX740,LAN0002,1.04\n");
        }
        healthy.stop();
    }
}

std::string describe(std::int32_t wire, const std::string &address, MioError expected = MIO_OK) {
    std::array<char, 128> text{};
    EXPECT_EQ(MioDescribeResource(wire, address.c_str(), text.data(), static_cast<std::int32_t>(text.size())), expected)
        << address;
    return text.data();
}

// The resource behind a record comes from what a search verified, never from
// asking the instrument again; a host no longer configured is forgotten.
TEST_P(LanLink, DescribesTheResourceBehindARecordWithoutConnecting) {
    auto &first = start("127.0.0.2", "LAN0002");
    auto &second = start("127.0.0.3", "LAN0003");
    const std::string expected =
        transport() == "socket" ? "TCPIP0::127.0.0.2::5025::SOCKET" : "TCPIP0::127.0.0.2::inst0::INSTR";
    EXPECT_EQ(describe(MIO_WIRE_LAN, transport() + ":LAN0099", MIO_ERR_NOT_FOUND), "");
    ASSERT_EQ(search().size(), 2u);
    const int connections = first.connections();
    EXPECT_EQ(describe(MIO_WIRE_LAN, first.record(transport())), expected);
    EXPECT_EQ(first.connections(), connections);

    struct Case {
        std::string address;
        MioError result;
        std::string text;
    };
    const Case cases[] = {
        {first.resource(transport()), MIO_OK, expected},  // a resource name: its canonical form
        {"tcpip0::127.0.0.2::5025::socket", MIO_OK, "TCPIP0::127.0.0.2::5025::SOCKET"},
        {"TCPIP::[::1]::INSTR", MIO_OK, "TCPIP0::[::1]::inst0::INSTR"},
        {"TCPIP::bad host::INSTR", MIO_ERR_ADDRESS, ""},
        {"TCPIP::127.0.0.2::70000::SOCKET", MIO_ERR_ADDRESS, ""},
        {"usb:LAN0002", MIO_ERR_NOT_FOUND, ""},
        {"vxi11:", MIO_ERR_ADDRESS, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(describe(MIO_WIRE_LAN, c.address, c.result), c.text) << c.address;
    }
    EXPECT_EQ(describe(MIO_WIRE_USB, first.record(transport()), MIO_ERR_NOT_FOUND), "");
    std::array<char, 8> small{'x'};
    EXPECT_EQ(MioDescribeResource(MIO_WIRE_LAN, first.record(transport()).c_str(), small.data(),
                                  static_cast<std::int32_t>(small.size())),
              MIO_ERR_BUFFER);
    EXPECT_STREQ(small.data(), "");
    EXPECT_EQ(MioDescribeResource(3, first.record(transport()).c_str(), small.data(), 8), MIO_ERR_WIRE_KIND);

    configure({second.resource(transport())});
    EXPECT_EQ(describe(MIO_WIRE_LAN, first.record(transport()), MIO_ERR_NOT_FOUND), "");
    EXPECT_EQ(describe(MIO_WIRE_LAN, second.record(transport())).substr(0, 19), "TCPIP0::127.0.0.3::");
}

INSTANTIATE_TEST_SUITE_P(Transports, LanLink, ::testing::ValuesIn(kTransports),
                         [](const auto &param_info) { return param_info.param; });

}  // namespace

int main(int argc, char **argv) {
    g_no_network = testsupport::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
