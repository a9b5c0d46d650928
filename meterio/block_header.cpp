/*
 * Decides from the bytes at hand whether a reply starts with a complete block header. Nothing is
 * kept between calls, so after "incomplete" the caller passes the bytes again from the "#", with
 * more added.
 */
#include "meterio/block_header.h"

namespace meterio {

namespace {

bool is_digit(std::byte b) { return b >= std::byte{'0'} && b <= std::byte{'9'}; }

}  // namespace

BlockHeader parse_block_header(std::span<const std::byte> bytes) {
    BlockHeader header;
    if (bytes.empty()) {
        return header;
    }
    if (bytes[0] != std::byte{'#'}) {
        header.state = BlockHeader::State::invalid;
        return header;
    }
    if (bytes.size() < 2) {
        return header;
    }
    // "#0" is refused, as it announces no length digits.
    if (!is_digit(bytes[1]) || bytes[1] == std::byte{'0'}) {
        header.state = BlockHeader::State::invalid;
        return header;
    }
    const auto digits = static_cast<std::size_t>(bytes[1]) - '0';
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (2 + i >= bytes.size()) {
            return header;  // so far so good, but not all digits are here yet
        }
        const auto b = bytes[2 + i];
        if (!is_digit(b)) {
            header.state = BlockHeader::State::invalid;
            return header;
        }
        // For "#3512" the length grows 5, 51, 512, and the size becomes 5, the offset of the first
        // data byte.
        length = length * 10 + (static_cast<std::uint32_t>(b) - '0');
    }
    header.state = BlockHeader::State::complete;
    header.size = 2 + digits;
    header.length = length;
    return header;
}

}  // namespace meterio
