/*
 * Carries messages over a TCP stream behind the Channel interface. open_socket_channel connects
 * through connect_to and hands the descriptor to a SocketChannel, which keeps host, port and
 * time-out so that clear can connect again the same way. Outgoing pieces pass one scanner to
 * decide whether a line feed must be added, incoming bytes another to find where a reply ends. The
 * socket is non-blocking: sending and receiving are tried first, and wait_for polls only when the
 * call would block. Once gone_ is set nothing resets it, and write, read and clear then return
 * MIO_ERR_DISCONNECTED.
 */
#include "meterio/transport_socket.h"

#include "meterio/connect_failure.h"
#include "meterio/lan_resource.h"
#include "meterio/sent_pieces.h"
#include "meterio/socket_message.h"
#include "meterio/unique_fd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace meterio {

namespace {

constexpr std::size_t kReadBuffer = 64u * 1024u;
constexpr std::byte kLineFeed{'\n'};

using Clock = std::chrono::steady_clock;

// poll takes an int and waits without end on a negative one, so a deadline already passed must
// become 0: a remainder of -3 ms gives one check without waiting.
int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// Waits for `events` on fd: MIO_OK, MIO_ERR_TIMEOUT or MIO_ERR_IO.
MioError wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a signal does not restart the wait: with 1000 ms and an
    // interruption after 400, the next poll gets about 600.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int r = ::poll(&p, 1, poll_ms(left));
        if (r > 0) {
            return MIO_OK;  // errors and hang-ups show in the call that follows
        }
        if (r == 0) {
            return MIO_ERR_TIMEOUT;
        }
        if (errno != EINTR) {
            return MIO_ERR_IO;
        }
    }
}

// Errors that mean the connection itself is over. fail_errno reports others as MIO_ERR_IO and
// leaves gone_ unset.
bool is_reset(int e) { return e == ECONNRESET || e == EPIPE || e == ENOTCONN || e == ECONNABORTED; }

// A non-blocking connect bounded by the time-out, tried on each address the
// host has.
MioError connect_to(const std::string &host, std::uint16_t port, std::chrono::milliseconds timeout, UniqueFd &out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const auto service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return MIO_ERR_NOT_FOUND;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    MioError result = MIO_ERR_OPEN;
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd.valid()) {
            result = MIO_ERR_IO;
            continue;
        }
        // Commands are short and each waits for its reply: no Nagle delay.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            // An interrupted connect goes on in the background just like one in progress, so both
            // wait for POLLOUT instead of calling connect again.
            if (errno != EINPROGRESS && errno != EINTR) {
                result = connect_failure(errno, result);
                continue;
            }
            if (const auto r = wait_for(fd.get(), POLLOUT, timeout); r != MIO_OK) {
                result = r;
                continue;
            }
            int error = 0;
            socklen_t size = sizeof error;
            // Writable only means that the attempt has finished; SO_ERROR tells how, with 0 for
            // connected.
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                result = connect_failure(error, result);
                continue;
            }
        }
        out = std::move(fd);
        return MIO_OK;
    }
    return result;
}

class SocketChannel final : public Channel {
public:
    SocketChannel(std::string host, std::uint16_t port, std::chrono::milliseconds timeout, UniqueFd fd)
        : host_(std::move(host)),
          port_(port),
          timeout_(timeout),
          fd_(std::move(fd)),
          buffer_(kReadBuffer) {}

    // The scanner keeps its state between calls, so a definite-length block may be split over
    // several pieces. The last piece resets it whatever the send returned, so the next message
    // starts fresh.
    MioError write(std::span<const std::byte> piece, bool end) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        bool terminated = false;
        if (!out_indefinite_) {
            auto rest = piece;
            while (!rest.empty()) {
                std::size_t used = 0;
                const auto r = out_scanner_.scan(rest, used);
                rest = rest.subspan(used);
                if (r == SocketMessageScanner::Result::invalid) {
                    out_indefinite_ = true;  // the rest is block data up to the final line feed
                    break;
                }
                // Only an end on the last byte of the piece counts. In "A\nB" the message ends
                // with one byte left; scanning "B" sets this back to false, and a line feed is
                // still added.
                terminated = r == SocketMessageScanner::Result::ended && rest.empty();
            }
        }
        const bool add_line_feed = end && !terminated;
        std::span<const std::byte> line_feed(&kLineFeed, add_line_feed ? 1 : 0);
        const auto r = send_all(piece, line_feed);
        if (end) {
            out_scanner_.reset();
            out_indefinite_ = false;
        }
        return r;
    }

    // Delivers bytes of at most one reply and waits only when the buffer is empty. With 10 bytes
    // buffered, a reply of 6 and 4 of the next, the first call delivers 6 and marks the end; the
    // next call starts at begin_ = 6 without receiving.
    MioError read(std::span<std::byte> into, std::size_t /*expect*/, InTransfer &got) override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        if (begin_ == end_) {
            if (const auto r = fill(); r != MIO_OK) {
                return r;
            }
        }
        const auto available = std::span<const std::byte>(buffer_).subspan(begin_, end_ - begin_);
        std::size_t used = 0;
        // The scanner is shown only what fits into the caller's span, so its state never runs
        // ahead of the bytes delivered.
        const auto r = in_scanner_.scan(available.first(std::min(available.size(), into.size())), used);
        if (r == SocketMessageScanner::Result::invalid) {
            return MIO_ERR_PROTOCOL;  // the session clears: a new connection
        }
        std::copy_n(available.begin(), used, into.begin());
        begin_ += used;
        got = InTransfer{used, r == SocketMessageScanner::Result::ended};
        return MIO_OK;
    }

    MioError clear() override {
        if (gone_) {
            return MIO_ERR_DISCONNECTED;
        }
        fd_.reset();
        // Buffered bytes and scanner states belong to the old connection; kept, they would let the
        // tail of an old reply pass for the start of a new one.
        begin_ = end_ = 0;
        in_scanner_.reset();
        out_scanner_.reset();
        out_indefinite_ = false;
        UniqueFd fd;
        const auto r = connect_to(host_, port_, timeout_, fd);
        // A time-out leaves gone_ unset though the old socket is closed, so clear can be called
        // again to retry.
        if (r == MIO_ERR_TIMEOUT) {
            return r;
        }
        if (r != MIO_OK) {
            gone_ = true;  // refused or no longer resolvable: it went away
            return MIO_ERR_DISCONNECTED;
        }
        fd_ = std::move(fd);
        return MIO_OK;
    }

    // The value is stored for later waits and for the reconnect in clear; a wait already begun
    // keeps its own deadline.
    MioError set_timeout(std::chrono::milliseconds timeout) override {
        timeout_ = timeout;
        return gone_ ? MIO_ERR_DISCONNECTED : MIO_OK;
    }

private:
    // Reads errno, so it must run directly after the failed call, before anything else can change
    // it.
    MioError fail_errno() {
        if (is_reset(errno)) {
            went_away();
            return MIO_ERR_DISCONNECTED;
        }
        return MIO_ERR_IO;
    }

    void went_away() {
        gone_ = true;
        fd_.reset();
    }

    // Sends both spans as one gather list, so the line feed needs no copy of the piece. The loop
    // resumes after partial sends. Each wait gets the full time-out, so the limit applies to one
    // stall, not to the whole message.
    MioError send_all(std::span<const std::byte> piece, std::span<const std::byte> tail) {
        // iovec has no const form; sendmsg only reads through these pointers.
        iovec iov[2] = {{const_cast<std::byte *>(piece.data()), piece.size()},
                        {const_cast<std::byte *>(tail.data()), tail.size()}};
        int first = 0;
        const int count = tail.empty() ? 1 : 2;
        while (first < count) {
            msghdr msg{};
            msg.msg_iov = &iov[first];
            msg.msg_iovlen = static_cast<std::size_t>(count - first);
            // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends
            // the process by default. With it the call fails with EPIPE, which is_reset
            // recognises.
            const auto n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (const auto r = wait_for(fd_.get(), POLLOUT, timeout_); r != MIO_OK) {
                        return r;
                    }
                    continue;
                }
                return fail_errno();
            }
            skip_sent(iov, count, first, static_cast<std::size_t>(n));
        }
        return MIO_OK;
    }

    // Waits (at most the time-out) for more bytes from the instrument.
    MioError fill() {
        // read calls this only when begin_ equals end_, so starting over at 0 discards nothing and
        // leaves the whole buffer free.
        begin_ = end_ = 0;
        for (;;) {
            const auto n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
            if (n > 0) {
                end_ = static_cast<std::size_t>(n);
                return MIO_OK;
            }
            // Zero bytes on a stream mean that the other side closed its end in order; no errno is
            // set, so this cannot go through fail_errno.
            if (n == 0) {
                went_away();
                return MIO_ERR_DISCONNECTED;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (const auto r = wait_for(fd_.get(), POLLIN, timeout_); r != MIO_OK) {
                    return r;
                }
                continue;
            }
            return fail_errno();
        }
    }

    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    UniqueFd fd_;
    // Bytes received and not delivered yet: buffer_[begin_, end_). Bytes
    // after the end of a reply stay for the next one.
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    SocketMessageScanner in_scanner_;
    SocketMessageScanner out_scanner_;
    bool out_indefinite_ = false;  // the message being sent holds a "#0" block
    bool gone_ = false;
};

}  // namespace

MioError open_socket_channel(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
                             std::unique_ptr<Channel> &channel) {
    if (port == 0) {
        port = kDefaultSocketPort;
    }
    std::string name(host);
    UniqueFd fd;
    if (const auto r = connect_to(name, port, timeout, fd); r != MIO_OK) {
        // Only a failed lookup keeps its own code; a time-out, a refusal or a socket error all
        // reach the caller as MIO_ERR_OPEN.
        return r == MIO_ERR_NOT_FOUND ? r : MIO_ERR_OPEN;
    }
    channel = std::make_unique<SocketChannel>(std::move(name), port, timeout, std::move(fd));
    return MIO_OK;
}

}  // namespace meterio
