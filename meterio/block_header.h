// The IEEE 488.2 definite-length block header: "#", one digit n from 1 to 9,
// then n decimal digits giving the byte count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace meterio {

struct BlockHeader {
    enum class State { incomplete, invalid, complete };
    State state = State::incomplete;
    std::size_t size = 0;      // bytes of the header itself when complete
    std::uint32_t length = 0;  // announced byte count when complete
};

// Looks at the first bytes of a reply. "incomplete" means more bytes are
// needed to decide; nine digits always fit in 32 bits.
BlockHeader parse_block_header(std::span<const std::byte> bytes);

}  // namespace meterio
