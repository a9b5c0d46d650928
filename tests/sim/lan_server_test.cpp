// The LAN server in the test's own process, on ports the system picks at
// 127.0.0.1 (no privileges, no namespace): the way tests of other parts
// can run an instrument on the network that they configure directly,
// faults included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"
#include "oncrpc/xdr.h"
#include "sim/lan/lan_server.h"
#include "sim/unique_fd.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The connect result is checked with EXPECT, so a failure is recorded and the socket still goes
// back to the caller. With SOCK_DGRAM, connect sends nothing and only fixes the peer; that lets
// send_all and receive work on UDP without addresses.
sim::UniqueFd connect_to(std::uint16_t port, int type = SOCK_STREAM) {
    sim::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// send may take only part of the bytes, so the rest goes round again until the span is empty.
// MSG_NOSIGNAL turns a send to a closed connection into an error; SIGPIPE would end the whole test
// program. The ASSERT leaves only this helper, so the caller goes on after a failure.
void send_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

// Bytes until `done` says enough, the peer closes or 5 s pass; errno of a
// failed receive in `error`.
Bytes receive(int fd, const std::function<bool(const Bytes &)> &done, int *error = nullptr) {
    Bytes got;
    // `done` sees everything received so far, not just the last chunk, and is first asked before
    // anything has arrived. Each wait has its own 5 s.
    while (!done(got)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        std::uint8_t chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // An orderly close gives 0 and leaves `error` as it was; only a failed receive has an
        // errno.
        if (n < 0 && error) *error = errno;
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// One RPC call over TCP; the reply's results.
Bytes rpc(int fd, std::uint32_t program, std::uint32_t proc, const Bytes &args) {
    // Kept across calls and connections, so that calls carry different numbers: 101, 102 and so
    // on.
    static std::uint32_t xid = 100;
    auto record = oncrpc::encode_call(++xid, program, 1, proc, args);
    // TCP keeps no message bounds, so the call needs a record mark. The UDP call in the test below
    // goes without one, since a datagram is a message by itself.
    send_all(fd, oncrpc::mark_record(record));
    oncrpc::RecordReader reader(1u << 20);
    std::optional<Bytes> reply;
    receive(fd, [&](const Bytes &got) {
        std::size_t used = 0;
        if (reader.feed(got, used) == oncrpc::RecordReader::Status::Record) reply = reader.take_record();
        return reply.has_value();
    });
    EXPECT_TRUE(reply);
    // EXPECT_TRUE does not leave the function, so a missing reply must be caught before it is
    // dereferenced.
    if (!reply) return {};
    auto results = oncrpc::parse_success_reply(*reply, xid);
    EXPECT_TRUE(results);
    return results.value_or(Bytes{});
}

// A test changes lan_ first and calls start() afterwards; the server is built from lan_ only
// there.
class LanInProcess : public ::testing::Test {
protected:
    LanInProcess() {
        config_.flash_size = 4096;
        lan_.address = "127.0.0.1";
        // Port 0 lets the system choose, so the tests need no fixed port free. The numbers chosen
        // are asked from server_.
        lan_.socket_port = 0;
        lan_.portmap_port = 0;
    }
    void start() {
        server_.emplace(instrument_, lan_);
        // Listening before the thread exists means that the ports are known when start() returns,
        // and a client that connects before run() gets going waits in the backlog.
        server_->listen();
        loop_ = std::thread([this] { server_->run(); });
    }
    ~LanInProcess() override {
        // Without start() there is neither a server nor a thread to stop. A running thread must be
        // joined here, because it uses server_ and because destroying a joinable std::thread
        // terminates the program.
        if (loop_.joinable()) {
            server_->request_stop();
            loop_.join();
        }
    }

    // The order of declaration matters: instrument_ is initialised from config_, and the server,
    // built with the instrument, is destroyed before it.
    sim::InstrumentConfig config_;
    sim::Instrument instrument_{config_, sim::make_memory_storage()};
    sim::lan::LanConfig lan_;
    std::optional<sim::lan::LanServer> server_;
    std::thread loop_;
};

TEST_F(LanInProcess, PortmapperPointsToTheCoreWhichAnswersAsTheSocketDoes) {
    start();
    // GETPORT over UDP.
    auto udp = connect_to(server_->portmap_port(), SOCK_DGRAM);
    // The 6 asks for the TCP port of the core program; the port field is 0 because it is what the
    // call asks for.
    auto getport = oncrpc::encode_call(7, sim::lan::kPortmapProgram, 2, 3,
                                       sim::lan::encode_mapping({sim::lan::kCoreProgram, 1, 6, 0}));
    send_all(udp.get(), getport);
    auto datagram = receive(udp.get(), [](const Bytes &got) { return !got.empty(); });
    auto port = oncrpc::parse_success_reply(datagram, 7);
    ASSERT_TRUE(port);
    EXPECT_EQ(oncrpc::XdrReader(*port).u32(), server_->vxi11_port());

    auto core = connect_to(server_->vxi11_port());
    const auto created = rpc(core.get(), sim::lan::kCoreProgram, 10,
                             oncrpc::XdrWriter().i32(1).boolean(false).u32(0).string("inst0").take());
    // XdrReader moves on with each read, so the reads must follow the order of the reply: error,
    // link, abort port.
    oncrpc::XdrReader link(created);
    EXPECT_EQ(link.i32(), 0);
    const std::int32_t lid = link.i32();
    EXPECT_EQ(link.u32(), server_->abort_port());
    // Flag 8 marks the end of the message, so the command needs no line feed.
    auto write = oncrpc::XdrWriter().i32(lid).u32(1000).u32(0).i32(8).string("*IDN?").take();
    const auto written = rpc(core.get(), sim::lan::kCoreProgram, 11, write);
    EXPECT_EQ(oncrpc::XdrReader(written).i32(), 0);
    const auto read_reply = rpc(core.get(), sim::lan::kCoreProgram, 12,
                                oncrpc::XdrWriter().i32(lid).u32(1024).u32(1000).u32(0).i32(0).i32(0).take());
    oncrpc::XdrReader read(read_reply);
    EXPECT_EQ(read.i32(), 0);
    EXPECT_EQ(read.i32(), sim::lan::vxi11_reason::kEnd);
    auto data = read.opaque(1024);
    EXPECT_EQ(std::string(data.begin(), data.end()), "KESTRALE,KX740,KX7400112,1.04\n");

    // The socket: a block holding line feeds is one message.
    auto socket = connect_to(server_->socket_port());
    // "#15" announces five data bytes, so the first five line feeds belong to the block and the
    // sixth ends the message.
    const std::string commands = ":FILE:WRITE:NAME \"a\"\n:FILE:WRITE:EXEC #15\n\n\n\n\n\n:FILE:READ:NAME \"a\"\n"
                                 ":FILE:READ:EXEC?;:STAT:ERR?\n";
    send_all(socket.get(), std::span(reinterpret_cast<const std::uint8_t *>(commands.data()), commands.size()));
    const std::string expected = "#15\n\n\n\n\n;0,\"No error\"\n";
    auto reply = receive(socket.get(), [&](const Bytes &got) { return got.size() >= expected.size(); });
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
}

TEST_F(LanInProcess, AResetFaultCutsTheConnectionAfterItsBytes) {
    // The query below has 6 bytes, so the limit of 3 is reached before it is complete.
    lan_.faults.reset_after = 3;
    start();
    auto socket = connect_to(server_->socket_port());
    const std::string idn = "*IDN?\n";
    send_all(socket.get(), std::span(reinterpret_cast<const std::uint8_t *>(idn.data()), idn.size()));
    int error = 0;
    // The predicate is never satisfied, so receive runs until the connection ends. An orderly
    // close would leave `error` at 0, which tells it from a reset.
    auto reply = receive(
        socket.get(), [](const Bytes &) { return false; }, &error);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(error, ECONNRESET);
}

// The constructor itself throws, so start() is not needed. The address is put right before the
// second check, so that only the receive size is left to refuse.
TEST_F(LanInProcess, RefusesWhatCannotBeServed) {
    lan_.address = "localhost";
    EXPECT_THROW(sim::lan::LanServer(instrument_, lan_), std::runtime_error);
    lan_.address = "127.0.0.1";
    lan_.max_recv_size = 512;
    EXPECT_THROW(sim::lan::LanServer(instrument_, lan_), std::runtime_error);
}

}  // namespace
