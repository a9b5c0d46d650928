// Framing spoken over the simulated instrument's UNIX stream socket.
// It mirrors a USBTMC exchange: the host sends out-messages in one or more
// frames (end-of-message on the last), asks for reply bytes with an
// in-request carrying the most it will take, and the instrument answers each
// in-request with exactly one in-reply frame of at most that many bytes,
// marked end-of-message when its message is complete.
//
// Frame: u32 little-endian payload length | u8 flags | payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace meterio::simproto {

inline constexpr std::uint8_t kEndOfMessage = 0x01;  // last frame of a message
inline constexpr std::uint8_t kDeviceClear = 0x02;   // host: clear; instrument: clear done
inline constexpr std::uint8_t kInRequest = 0x04;     // host: payload is u32 LE max reply size

inline constexpr std::size_t kHeaderSize = 5;
// Largest payload either side accepts in one frame; larger frames are a
// protocol error and end the connection.
inline constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;

// Socket file of the instrument with this serial number inside the simulator folder.
inline constexpr const char *kSocketSuffix = ".sock";

inline std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t length, std::uint8_t flags) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), flags};
}

inline std::uint32_t decode_length(const std::uint8_t *header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

}  // namespace meterio::simproto
