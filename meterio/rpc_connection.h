// ONC RPC calls over one TCP connection, as a client: a connect bounded in
// time, calls sent whole (MSG_NOSIGNAL) and replies read against a deadline,
// each reply matched to its call by xid.
//
// A call whose reply does not come by its deadline stays outstanding: the
// next call first waits for that reply and drops it, so that a late answer
// is never taken for the answer to another call. Any other reply whose xid
// is not the call's is a protocol error. A stream that cannot be followed
// any more (a record past the cap, a call sent in part, a reply that is no
// reply) breaks the connection: it is closed, and so the server drops what
// the connection held.
#pragma once

#include "link/meterio.h"
#include "meterio/unique_fd.h"
#include "oncrpc/rpc_record.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meterio {

using RpcClock = std::chrono::steady_clock;

class RpcConnection {
public:
    // max_reply caps a reply record; nothing longer is kept.
    explicit RpcConnection(std::size_t max_reply);

    // MIO_OK; MIO_ERR_NOT_FOUND when nothing listens there or the host
    // cannot be reached; MIO_ERR_TIMEOUT when the deadline passes first;
    // MIO_ERR_IO for other failures.
    MioError connect(const sockaddr *address, socklen_t length, RpcClock::time_point deadline);

    // One call and its reply's results (valid until the next call). MIO_OK
    // for a reply accepted with success; MIO_ERR_TIMEOUT when no reply came
    // by the deadline (the call stays outstanding); MIO_ERR_DISCONNECTED
    // when the peer closed or reset the connection; MIO_ERR_PROTOCOL for a
    // reply denied or not accepted (rpc_failure() says how), with another
    // xid, or not readable; MIO_ERR_IO when the connection is closed.
    MioError call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                  std::span<const std::uint8_t> args, RpcClock::time_point deadline,
                  std::span<const std::uint8_t> &results);

    // Waits until the deadline for the reply to an outstanding call and
    // drops it. MIO_OK also when none is outstanding.
    MioError settle(RpcClock::time_point deadline);

    bool open() const { return fd_.valid(); }
    bool outstanding() const { return outstanding_.has_value(); }
    void close() { fd_.reset(); }

    // What the last failed call met: "RPC reply denied (RPC_MISMATCH)",
    // "RPC reply with xid N for call M", ...; empty after a success.
    const std::string &rpc_failure() const { return failure_; }

private:
    MioError send_all(std::span<const std::uint8_t> bytes, RpcClock::time_point deadline);
    MioError next_record(RpcClock::time_point deadline);
    MioError await(std::uint32_t xid, RpcClock::time_point deadline, std::span<const std::uint8_t> &results);
    MioError broken(MioError e, std::string why);

    UniqueFd fd_;
    oncrpc::RecordReader reader_;
    std::vector<std::uint8_t> inbox_;  // bytes received and not fed yet: [inbox_begin_, end)
    std::size_t inbox_begin_ = 0;
    std::vector<std::uint8_t> record_;  // the last reply record
    std::uint32_t next_xid_;
    std::optional<std::uint32_t> outstanding_;
    std::string failure_;
};

// Milliseconds until the deadline for poll(): 0 when passed, rounded up.
int poll_timeout(RpcClock::time_point deadline);

}  // namespace meterio
