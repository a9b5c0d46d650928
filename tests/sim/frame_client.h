// A bare client of the simulator's framing, so the tests see exactly the
// frames the instrument sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/unique_fd.h"

namespace simtest {

struct Frame {
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
    std::string text() const { return {payload.begin(), payload.end()}; }
};

class FrameClient {
public:
    explicit FrameClient(const std::filesystem::path &socket);

    void send_frame(std::span<const std::uint8_t> payload, std::uint8_t flags);
    void send(std::string_view message);  // one frame, end of message
    void request(std::uint32_t max);      // in-request
    void clear();                         // device clear
    // The next frame, or nullopt when none arrives within `timeout_ms` or
    // the instrument closed the connection.
    std::optional<Frame> receive(int timeout_ms = 5000);
    // In-requests of `max` bytes until a frame ends the message.
    std::string read_reply(std::uint32_t max = 1u << 20);
    std::string query(std::string_view message) {
        send(message);
        return read_reply();
    }
    bool closed_by_peer(int timeout_ms = 5000);

private:
    bool read_exact(std::uint8_t *data, std::size_t size, int timeout_ms);
    sim::UniqueFd fd_;
};

}  // namespace simtest
