/*
 * Speaks the simulator's framing over a Unix stream socket, where a header with a length and flags
 * comes before each payload. Everything sent passes through send_frame, and whole frames come in
 * through read_exact. A reply is fetched by alternating one in-request with one received frame
 * until a frame carries the end-of-message flag. Failing to connect, to send or to complete a
 * reply throws, while receive reports a timeout or a closed connection as nullopt.
 */
#include "frame_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "meterio/sim_protocol.h"

namespace simtest {

namespace proto = meterio::simproto;

FrameClient::FrameClient(const std::filesystem::path &socket) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than sun_path holds leaves a
    // terminating NUL.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to " + socket.string());
    }
}

void FrameClient::send_frame(std::span<const std::uint8_t> payload, std::uint8_t flags) {
    auto header = proto::encode_header(static_cast<std::uint32_t>(payload.size()), flags);
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // send may accept part of the frame, so the loop goes on from what was taken. MSG_NOSIGNAL
        // turns a closed peer into an error return, and so an exception, instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

void FrameClient::send(std::string_view message) {
    send_frame({reinterpret_cast<const std::uint8_t *>(message.data()), message.size()}, proto::kEndOfMessage);
}

void FrameClient::request(std::uint32_t max) {
    // The size travels lowest byte first: the default 1u << 20 is sent as 00 00 10 00.
    std::uint8_t size[4] = {static_cast<std::uint8_t>(max), static_cast<std::uint8_t>(max >> 8),
                            static_cast<std::uint8_t>(max >> 16), static_cast<std::uint8_t>(max >> 24)};
    send_frame(size, proto::kInRequest);
}

void FrameClient::clear() { send_frame({}, proto::kDeviceClear); }

// The timeout applies to each wait, not to the whole read. A size of 0 succeeds at once, which
// lets empty payloads through. After a failure, bytes already taken are lost and the stream may
// stand in the middle of a frame.
bool FrameClient::read_exact(std::uint8_t *data, std::size_t size, int timeout_ms) {
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t n = ::recv(fd_.get(), data + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Frame> FrameClient::receive(int timeout_ms) {
    std::uint8_t header[proto::kHeaderSize];
    if (!read_exact(header, sizeof header, timeout_ms)) return std::nullopt;
    Frame frame;
    frame.flags = header[4];
    frame.payload.resize(proto::decode_length(header));
    if (!read_exact(frame.payload.data(), frame.payload.size(), timeout_ms)) return std::nullopt;
    return frame;
}

std::string FrameClient::read_reply(std::uint32_t max) {
    std::string reply;
    for (;;) {
        request(max);
        auto frame = receive();
        if (!frame) throw std::runtime_error("no reply frame; so far: " + reply);
        reply += frame->text();
        if (frame->flags & proto::kEndOfMessage) return reply;
    }
}

// MSG_PEEK leaves the byte in the socket, so unread data gives false here and can still be
// received afterwards.
bool FrameClient::closed_by_peer(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t byte;
    // A peer that closes with input unread resets the connection instead.
    ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace simtest
