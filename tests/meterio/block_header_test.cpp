/*
 * Runs parse_block_header over the possible beginnings of a reply and checks its three outcomes:
 * more bytes needed, a whole header, or no block at all. A prefix of a good header must stay
 * incomplete, so a caller can read on and parse again.
 */
#include "meterio/block_header.h"

#include <gtest/gtest.h>

#include <string_view>

namespace meterio {
namespace {

using State = BlockHeader::State;

TEST(BlockHeader, ParsesOrRefusesTheFirstBytesOfAReply) {
    const struct {
        std::string_view bytes;
        State state;
        // Size counts the header alone: "#3123" is the mark, the digit count 3 and three digits,
        // so 5 bytes announcing a block of 123.
        std::size_t size;
        std::uint32_t length;
    } cases[] = {
        {"", State::incomplete, 0, 0},
        {"#", State::incomplete, 0, 0},
        {"#3", State::incomplete, 0, 0},
        {"#312", State::incomplete, 0, 0},
        {"#3123", State::complete, 5, 123},
        {"#3123abc\n", State::complete, 5, 123},  // block bytes follow
        {"#10", State::complete, 3, 0},
        {"#2007", State::complete, 4, 0},
        {"#9999999999", State::complete, 11, 999999999},
        {"#0", State::invalid, 0, 0},  // indefinite length is not accepted
        {"#0abc\n", State::invalid, 0, 0},
        {"#A12", State::invalid, 0, 0},
        {"#31x3", State::invalid, 0, 0},
        {" #15", State::invalid, 0, 0},
        {"0,\"No error\"\n", State::invalid, 0, 0},
        {"-113,\"Undefined header\"\n", State::invalid, 0, 0},
    };
    for (const auto &c : cases) {
        const auto header =
            parse_block_header(std::span(reinterpret_cast<const std::byte *>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(header.state, c.state) << c.bytes;
        // Size and length are compared just for complete headers.
        if (c.state == State::complete) {
            EXPECT_EQ(header.size, c.size) << c.bytes;
            EXPECT_EQ(header.length, c.length) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace meterio
