/*
 * Runs ONC RPC calls one at a time over a non-blocking TCP socket, with poll() doing the waiting
 * that a deadline allows. call() first has settle() collect a reply still owed, then numbers,
 * sends and awaits the new call. await() takes records from next_record(), which feeds received
 * bytes from inbox_ to reader_ and leaves a finished record in record_. Failures that lose the
 * place in the stream go through broken(), which closes the socket, while a refusal in a readable
 * reply leaves it open. connect() must succeed before a call can be made.
 */
#include "meterio/rpc_connection.h"

#include "meterio/connect_failure.h"
#include "oncrpc/rpc_message.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

namespace meterio {

namespace {

constexpr std::size_t kReceiveChunk = 64u * 1024u;

const char *accept_name(oncrpc::AcceptStat stat) {
    switch (stat) {
    case oncrpc::AcceptStat::Success:
        return "SUCCESS";
    case oncrpc::AcceptStat::ProgUnavail:
        return "PROG_UNAVAIL";
    case oncrpc::AcceptStat::ProgMismatch:
        return "PROG_MISMATCH";
    case oncrpc::AcceptStat::ProcUnavail:
        return "PROC_UNAVAIL";
    case oncrpc::AcceptStat::GarbageArgs:
        return "GARBAGE_ARGS";
    case oncrpc::AcceptStat::SystemErr:
        return "SYSTEM_ERR";
    }
    // Reached only for a value that is none of the enumerators above.
    return "?";
}

bool gone_error(int error) { return error == ECONNRESET || error == EPIPE || error == ENOTCONN; }

}  // namespace

// Rounding up keeps poll() from reporting a time-out early: 250 microseconds left gives 1, where
// rounding down would give 0. Waits too long for an int are cut to INT_MAX.
int poll_timeout(RpcClock::time_point deadline) {
    const auto left = deadline - RpcClock::now();
    if (left <= RpcClock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

RpcConnection::RpcConnection(std::size_t max_reply)
    : reader_(max_reply),
      next_xid_(static_cast<std::uint32_t>(std::random_device{}())) {}

MioError RpcConnection::connect(const sockaddr *address, socklen_t length, RpcClock::time_point deadline) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // poll() with its deadline.
    fd_.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
        return errno == ENOMEM || errno == ENOBUFS ? MIO_ERR_NO_MEMORY : MIO_ERR_IO;
    }
    // Calls are small and each waits for its reply: no delay for coalescing.
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int error = 0;
    if (::connect(fd_.get(), address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd_.get(), POLLOUT, 0};
            int n = 0;
            do {
                // The time left is worked out again after a signal, so interruptions do not
                // stretch the deadline.
                n = ::poll(&p, 1, poll_timeout(deadline));
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                fd_.reset();
                return MIO_ERR_TIMEOUT;
            }
            // Writable means only that the attempt has ended. SO_ERROR tells how, and 0 there
            // leaves error at 0 for success.
            socklen_t size = sizeof error;
            if (n < 0 || ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
        }
    }
    if (error == 0) {
        return MIO_OK;
    }
    // Closed on failure so that open() does not report a socket that never connected. The cause is
    // already held in error, apart from errno.
    fd_.reset();
    return error == ETIMEDOUT ? MIO_ERR_TIMEOUT : connect_failure(error, MIO_ERR_IO);
}

// Returns e so that a caller can close and report in one statement. outstanding_ is dropped as
// well, since no late reply can arrive on a closed socket.
MioError RpcConnection::broken(MioError e, std::string why) {
    failure_ = std::move(why);
    fd_.reset();
    outstanding_.reset();
    return e;
}

MioError RpcConnection::send_all(std::span<const std::uint8_t> bytes, RpcClock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return broken(gone_error(error) ? MIO_ERR_DISCONNECTED : MIO_ERR_IO, "");
        }
        pollfd p{fd_.get(), POLLOUT, 0};
        // With nothing sent, a time-out leaves the connection open and no reply owed, so the next
        // call can start normally. A poll() that fails, for instance on a signal, leads back to
        // send().
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready == 0) {
            // Part of a record on the wire: the stream cannot go on.
            return sent == 0 ? MIO_ERR_TIMEOUT : broken(MIO_ERR_TIMEOUT, "call sent in part");
        }
    }
    return MIO_OK;
}

// The next reply record into record_.
MioError RpcConnection::next_record(RpcClock::time_point deadline) {
    for (;;) {
        if (inbox_begin_ < inbox_.size()) {
            std::size_t used = 0;
            const auto status = reader_.feed(std::span(inbox_).subspan(inbox_begin_), used);
            // One receive may hold the end of one record and the start of the next. The unused
            // bytes stay in inbox_ from this offset and are fed first next time.
            inbox_begin_ += used;
            if (status == oncrpc::RecordReader::Status::TooLong) {
                return broken(MIO_ERR_PROTOCOL, "RPC reply longer than expected");
            }
            if (status == oncrpc::RecordReader::Status::Record) {
                record_ = reader_.take_record();
                return MIO_OK;
            }
        }
        // The buffer is filled afresh from its start, so anything feed() left unused without
        // reporting a record would be overwritten here.
        inbox_begin_ = 0;
        inbox_.resize(kReceiveChunk);
        const auto n = ::recv(fd_.get(), inbox_.data(), inbox_.size(), 0);
        if (n > 0) {
            // Cut to what arrived, or the rest of the 64 KiB would be fed to the reader as reply
            // data.
            inbox_.resize(static_cast<std::size_t>(n));
            continue;
        }
        // Must come before the exits below: after a time-out the next call would otherwise feed a
        // chunk that was never received.
        inbox_.clear();
        if (n == 0) {
            return broken(MIO_ERR_DISCONNECTED, "connection closed by the instrument");
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return broken(gone_error(error) ? MIO_ERR_DISCONNECTED : MIO_ERR_IO,
                          gone_error(error) ? "connection reset by the instrument" : "");
        }
        // Polling comes after a recv() that found nothing, so a reply already waiting is read even
        // when the deadline has passed.
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready == 0) {
            return MIO_ERR_TIMEOUT;
        }
    }
}

MioError RpcConnection::await(std::uint32_t xid, RpcClock::time_point deadline,
                              std::span<const std::uint8_t> &results) {
    for (;;) {
        if (const auto r = next_record(deadline); r != MIO_OK) {
            if (r == MIO_ERR_TIMEOUT && fd_.valid()) {
                // Remembers which reply is still owed. When settle() is the caller, this stores
                // the same xid again.
                outstanding_ = xid;
            }
            return r;
        }
        const auto reply = oncrpc::parse_reply(record_);
        if (!reply) {
            return broken(MIO_ERR_PROTOCOL, "RPC record that is no reply");
        }
        if (reply->xid != xid) {
            if (outstanding_ && reply->xid == *outstanding_ && xid != *outstanding_) {
                outstanding_.reset();  // the late reply to a call given up on
                continue;
            }
            return broken(MIO_ERR_PROTOCOL,
                          "RPC reply with xid " + std::to_string(reply->xid) + " to call " + std::to_string(xid));
        }
        // A denied or unaccepted reply was still read whole and matched by xid, so only failure_
        // is set and the connection stays usable.
        if (reply->stat == oncrpc::ReplyStat::Denied) {
            failure_ = reply->reject == oncrpc::RejectStat::RpcMismatch
                           ? "RPC call denied (RPC_MISMATCH)"
                           : "RPC call denied (AUTH_ERROR " + std::to_string(reply->auth) + ")";
            return MIO_ERR_PROTOCOL;
        }
        if (reply->accept != oncrpc::AcceptStat::Success) {
            failure_ = std::string("RPC call not accepted (") + accept_name(reply->accept) + ")";
            return MIO_ERR_PROTOCOL;
        }
        results = reply->results;
        return MIO_OK;
    }
}

MioError RpcConnection::settle(RpcClock::time_point deadline) {
    if (!outstanding_) {
        return MIO_OK;
    }
    if (!fd_.valid()) {
        return MIO_ERR_IO;
    }
    const std::uint32_t xid = *outstanding_;
    std::span<const std::uint8_t> ignored;
    const auto r = await(xid, deadline, ignored);
    if (r == MIO_ERR_TIMEOUT) {
        return r;
    }
    outstanding_.reset();
    // However it was answered, it was answered: the stream is in step again.
    return r == MIO_ERR_PROTOCOL && fd_.valid() ? MIO_OK : r;
}

MioError RpcConnection::call(std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                             std::span<const std::uint8_t> args, RpcClock::time_point deadline,
                             std::span<const std::uint8_t> &results) {
    // Emptied first, so that a failed call leaves no span into an earlier reply.
    results = {};
    failure_.clear();
    if (!fd_.valid()) {
        return MIO_ERR_IO;
    }
    // Both waits share one deadline. If call 7 timed out, the next call waits for reply 7 before
    // sending call 8, and when that wait times out too, call 8 is not sent.
    if (const auto r = settle(deadline); r != MIO_OK) {
        return r;
    }
    // Unsigned, so the number wraps to 0 after the largest 32-bit value.
    const std::uint32_t xid = next_xid_++;
    const auto record = oncrpc::mark_record(oncrpc::encode_call(xid, program, version, procedure, args));
    if (const auto r = send_all(record, deadline); r != MIO_OK) {
        return r;
    }
    return await(xid, deadline, results);
}

}  // namespace meterio
