// Where a message ends on a raw SCPI socket: at its first line feed that is
// not inside a definite-length block "#<n><length>". A block's bytes may hold
// line feeds; "#0" (indefinite length) cannot be delimited and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace meterio {

class SocketMessageScanner {
public:
    enum class Result {
        more,     // all bytes belong to the message, which goes on
        ended,    // the message ends with the last byte used
        invalid,  // "#0", or a block header with a non-digit in its length
    };

    // Looks at the next bytes of a message in order; `used` is how many of
    // them belong to it (up to and including its line feed). After `ended`
    // the scanner is ready for the next message; after `invalid` it stays
    // invalid until reset().
    Result scan(std::span<const std::byte> bytes, std::size_t &used);
    void reset();

private:
    enum class State : std::uint8_t { text, hash, digits, block, invalid };
    State state_ = State::text;
    unsigned digits_left_ = 0;
    std::uint64_t block_left_ = 0;
};

}  // namespace meterio
