// The read-back receive loop against sources that misbehave: it never asks
// for more than is left of the block's room nor more than its chunk buffer,
// and stops with an error instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "link/meterio.h"
#include "romfeed/block_receive.h"

namespace romfeed_test {
namespace {

using romfeed::ChunkReply;
using romfeed::ReceiveChunks;

// Drives ReceiveChunks with lambdas in place of a link, so that each test decides what a receive
// call delivers. The loop takes the room for the block, one or two chunk buffers, a receive
// callback and a callback run after a chunk. The receive callback answers with a status, a byte
// count and a mark that is 1 at the block's end; an accepted chunk is then passed on with its
// position in the block. The tests make the room one byte larger than the announced length, so
// that a full room means the source sent too much.
TEST(ReceiveChunks, EndlessSourceStopsAtTheRoomsEnd)
{
    // Announced 10 bytes: room for 11, in a chunk buffer of 4 guarded by
    // canaries on both sides.
    std::vector<std::uint8_t> memory(4 + 2 * 16, 0xCC);
    // The loop sees only bytes 16 to 19 of the 36; the 16 on either side must keep their 0xCC.
    std::span<std::uint8_t> chunk(memory.data() + 16, 4);
    std::vector<std::size_t> asked;
    std::vector<std::uint64_t> positions;
    const auto outcome = ReceiveChunks(
        11, chunk,
        [&](std::span<std::uint8_t> room) {
            asked.push_back(room.size());
            std::memset(room.data(), 0xAB, room.size());
            // The last field stays 0, so this source never says that the block has ended.
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()), 0};
        },
        [&](std::span<const std::uint8_t>, std::uint64_t position) { positions.push_back(position); });
    EXPECT_EQ(outcome.status, MIO_ERR_BUFFER);
    EXPECT_EQ(outcome.received, 11u);
    // After 4 + 4 = 8 bytes, 3 of the 11 are left, so the third request is cut to 3 although the
    // buffer holds 4.
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 4, 3}));
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 4, 8}));
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(memory[i], 0xCC);
        EXPECT_EQ(memory[16 + 4 + i], 0xCC);
    }
}

TEST(ReceiveChunks, SourceClaimingMoreThanItWasGivenIsRefused)
{
    std::vector<std::uint8_t> chunk(4);
    int chunks = 0;
    const auto outcome = ReceiveChunks(
        9, std::span<std::uint8_t>(chunk),
        [](std::span<std::uint8_t> room) {
            // Claims 5 bytes for a span of 4.
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()) + 1, 0};
        },
        [&](std::span<const std::uint8_t>, std::uint64_t) { ++chunks; });
    EXPECT_EQ(outcome.status, MIO_ERR_BUFFER);
    // A chunk with an impossible length must not reach the callback, which would otherwise be told
    // of bytes beyond the buffer.
    EXPECT_EQ(chunks, 0);
}

TEST(ReceiveChunks, FailedReceivePassesItsStatusOn)
{
    std::vector<std::uint8_t> chunk(4);
    int calls = 0;
    const auto outcome = ReceiveChunks(
        9, std::span<std::uint8_t>(chunk),
        [&](std::span<std::uint8_t> room) {
            // The first call fills the 4 bytes, the second times out.
            return ++calls == 2 ? ChunkReply{MIO_ERR_TIMEOUT, 0, 0}
                                : ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()), 0};
        },
        [](std::span<const std::uint8_t>, std::uint64_t) {});
    EXPECT_EQ(outcome.status, MIO_ERR_TIMEOUT);
    // Bytes of the chunk received before the failure stay counted.
    EXPECT_EQ(outcome.received, 4u);
}

TEST(ReceiveChunks, SourceDeliveringNothingWithoutEndStops)
{
    std::vector<std::uint8_t> chunk(4);
    int calls = 0;
    const auto outcome = ReceiveChunks(
        9, std::span<std::uint8_t>(chunk),
        [&](std::span<std::uint8_t>) {
            ++calls;
            return ChunkReply{MIO_OK, 0, 0};
        },
        [](std::span<const std::uint8_t>, std::uint64_t) {});
    EXPECT_EQ(outcome.status, MIO_ERR_PROTOCOL);
    // An empty reply without the end mark moves nothing forward, so asking again could go on for
    // ever; one call must be enough.
    EXPECT_EQ(calls, 1);
}

TEST(ReceiveChunks, ShortChunksUntilTheEndKeepTheirPositions)
{
    std::vector<std::uint8_t> chunk(4);
    std::vector<std::uint8_t> block;
    std::size_t delivered = 0;
    int notices = 0;
    const auto outcome = ReceiveChunks(
        11, std::span<std::uint8_t>(chunk),  // 10 announced
        [&](std::span<std::uint8_t> room) {
            // Gives 3, 3, 3 and then 1. At the fourth call 9 bytes are delivered, the room left is
            // 11 - 9 = 2, and the source has 10 - 9 = 1 byte to give.
            const auto n = std::min<std::size_t>({3, room.size(), 10 - delivered});
            for (std::size_t i = 0; i < n; ++i) {
                room[i] = static_cast<std::uint8_t>(delivered + i);
            }
            delivered += n;
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(n), delivered >= 10 ? 1 : 0};
        },
        [&](std::span<const std::uint8_t> bytes, std::uint64_t position) {
            // Each position must equal the bytes collected so far: 0, 3, 6, 9.
            EXPECT_EQ(position, block.size());
            block.insert(block.end(), bytes.begin(), bytes.end());
            ++notices;
        });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.received, 10u);
    EXPECT_EQ(notices, 4);  // 3 + 3 + 3 + 1: one per receive call
    EXPECT_EQ(block, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Two chunk buffers take turns, so that the bytes handed to afterChunk stay
// as they were while the next receive fills the other buffer.
TEST(ReceiveChunks, TwoBuffersTakeTurns)
{
    std::vector<std::uint8_t> a(4), b(4);
    const std::span<std::uint8_t> chunks[] = {a, b};
    std::vector<const std::uint8_t *> used;
    std::span<const std::uint8_t> previous;
    std::vector<std::uint8_t> previousBytes;
    std::size_t delivered = 0;
    const auto outcome = ReceiveChunks(
        11, std::span<const std::span<std::uint8_t>>(chunks),  // 10 announced
        [&](std::span<std::uint8_t> room) {
            // The address tells which of the two buffers this receive was given.
            used.push_back(room.data());
            // Gives 4, 4 and 2, so that three receives are needed and the first buffer comes round
            // again.
            const auto n = std::min<std::size_t>(room.size(), 10 - delivered);
            for (std::size_t i = 0; i < n; ++i) {
                room[i] = static_cast<std::uint8_t>(delivered + i);
            }
            delivered += n;
            // The previous receive's bytes are untouched by this one.
            EXPECT_TRUE(std::equal(previous.begin(), previous.end(), previousBytes.begin()));
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(n), delivered >= 10 ? 1 : 0};
        },
        [&](std::span<const std::uint8_t> bytes, std::uint64_t) {
            // Keeps a view of the chunk and, beside it, a copy of its bytes; the next receive
            // compares the two after filling its own buffer.
            previous = bytes;
            previousBytes.assign(bytes.begin(), bytes.end());
        });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.received, 10u);
    EXPECT_EQ(used, (std::vector<const std::uint8_t *>{a.data(), b.data(), a.data()}));
}

}  // namespace
}  // namespace romfeed_test
