// The link's ONC RPC client against a scripted peer on loopback: what it
// does with replies that are late, for another call, refused or cut off.
// The peer writes its answers before the client reads them, so nothing
// waits on another thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "meterio/rpc_connection.h"
#include "meterio/unique_fd.h"
#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"
#include "oncrpc/xdr.h"

namespace {

using namespace std::chrono_literals;
using meterio::RpcClock;
using meterio::RpcConnection;
using meterio::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCap = 1024;

// A client connected to a peer socket of the test's, with one call already
// sent and given up on: its xid tells the peer those of the next calls.
class Peer {
public:
    Peer() {
        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
        EXPECT_EQ(client.connect(reinterpret_cast<sockaddr *>(&address), length, RpcClock::now() + 5s), MIO_OK);
        socket_.reset(::accept(listener.get(), nullptr, nullptr));
        std::span<const std::uint8_t> results;
        EXPECT_EQ(client.call(1, 1, 0, {}, RpcClock::now(), results), MIO_ERR_TIMEOUT);
        EXPECT_TRUE(client.outstanding());
        first_xid = next_call_xid();
    }

    // The xid of the next call the client sent.
    std::uint32_t next_call_xid() {
        oncrpc::RecordReader reader(kCap);
        std::uint8_t byte = 0;
        std::size_t used = 0;
        while (::recv(socket_.get(), &byte, 1, 0) == 1) {
            if (reader.feed(std::span(&byte, 1), used) == oncrpc::RecordReader::Status::Record) {
                auto call = oncrpc::parse_call(reader.take_record());
                return call ? call->xid : 0;
            }
        }
        ADD_FAILURE() << "no call";
        return 0;
    }
    void send(const Bytes &bytes) {
        EXPECT_EQ(::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void answer(const Bytes &record) { send(oncrpc::mark_record(record)); }
    void hang_up() { socket_.reset(); }

    RpcConnection client{kCap};
    std::uint32_t first_xid = 0;

private:
    UniqueFd socket_;
};

const Bytes kResults = oncrpc::XdrWriter().i32(0).u32(42).take();

TEST(RpcConnection, TheLateReplyToACallGivenUpOnIsDroppedBeforeTheNextOnesReply) {
    Peer peer;
    peer.answer(oncrpc::success_reply(peer.first_xid, oncrpc::XdrWriter().u32(99).take()));
    peer.answer(oncrpc::success_reply(peer.first_xid + 1, kResults));
    std::span<const std::uint8_t> results;
    ASSERT_EQ(peer.client.call(1, 1, 1, {}, RpcClock::now() + 5s, results), MIO_OK) << peer.client.rpc_failure();
    EXPECT_EQ(Bytes(results.begin(), results.end()), kResults);
    EXPECT_FALSE(peer.client.outstanding());
    EXPECT_EQ(peer.next_call_xid(), peer.first_xid + 1);
}

// What the peer sends to the second call, and what the client makes of it.
TEST(RpcConnection, RepliesThatAreNotTheCallsAnswerFailIt) {
    struct Case {
        const char *name;
        std::function<void(Peer &, std::uint32_t xid)> send;
        MioError error;
        bool stays_open;  // the stream is still in step
    };
    const Case cases[] = {
        {"another call's xid", [](Peer &p, std::uint32_t xid) { p.answer(oncrpc::success_reply(xid + 7, kResults)); },
         MIO_ERR_PROTOCOL, false},
        {"PROC_UNAVAIL",
         [](Peer &p, std::uint32_t xid) { p.answer(oncrpc::error_reply(xid, oncrpc::AcceptStat::ProcUnavail)); },
         MIO_ERR_PROTOCOL, true},
        {"RPC_MISMATCH", [](Peer &p, std::uint32_t xid) { p.answer(oncrpc::rpc_mismatch_reply(xid)); },
         MIO_ERR_PROTOCOL, true},
        {"a call, no reply", [](Peer &p, std::uint32_t xid) { p.answer(oncrpc::encode_call(xid, 1, 1, 1, {})); },
         MIO_ERR_PROTOCOL, false},
        {"a record past the cap",
         [](Peer &p, std::uint32_t xid) { p.answer(oncrpc::success_reply(xid, Bytes(kCap, 0))); }, MIO_ERR_PROTOCOL,
         false},
        {"half a reply, then the end",
         [](Peer &p, std::uint32_t xid) {
             auto record = oncrpc::mark_record(oncrpc::success_reply(xid, kResults));
             record.resize(record.size() / 2);
             p.send(record);
             p.hang_up();
         },
         MIO_ERR_DISCONNECTED, false},
        {"nothing before the deadline", [](Peer &, std::uint32_t) {}, MIO_ERR_TIMEOUT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.answer(oncrpc::success_reply(peer.first_xid, kResults));
        c.send(peer, peer.first_xid + 1);
        std::span<const std::uint8_t> results;
        EXPECT_EQ(peer.client.call(1, 1, 1, {}, RpcClock::now() + 200ms, results), c.error);
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(peer.client.open(), c.stays_open);
        if (c.error == MIO_ERR_PROTOCOL) {
            EXPECT_FALSE(peer.client.rpc_failure().empty());
        }
    }
}

}  // namespace
