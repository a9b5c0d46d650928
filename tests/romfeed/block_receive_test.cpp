// The read-back receive loop against sources that misbehave: it never asks
// for more than is left of its buffer and stops with an error instead.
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

TEST(ReceiveChunks, EndlessSourceStopsAtTheBuffersEnd)
{
    // Announced 10 bytes: a buffer of 11, guarded by canaries on both sides.
    std::vector<std::uint8_t> memory(11 + 2 * 16, 0xCC);
    std::span<std::uint8_t> buffer(memory.data() + 16, 11);
    int calls = 0;
    int progress = 0;
    const auto outcome = ReceiveChunks(
        buffer, 4,
        [&](std::span<std::uint8_t> room) {
            ++calls;
            std::memset(room.data(), 0xAB, room.size());
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()), 0};
        },
        [&] { ++progress; });
    EXPECT_EQ(outcome.status, MIO_ERR_BUFFER);
    EXPECT_EQ(outcome.received, 11u);
    EXPECT_EQ(calls, 3);  // 4 + 4 + 3
    EXPECT_EQ(progress, 3);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(memory[i], 0xCC);
        EXPECT_EQ(memory[16 + 11 + i], 0xCC);
    }
}

TEST(ReceiveChunks, SourceClaimingMoreThanItWasGivenIsRefused)
{
    std::vector<std::uint8_t> buffer(9);
    int progress = 0;
    const auto outcome = ReceiveChunks(
        std::span<std::uint8_t>(buffer), 4,
        [](std::span<std::uint8_t> room) {
            return ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()) + 1, 0};
        },
        [&] { ++progress; });
    EXPECT_EQ(outcome.status, MIO_ERR_BUFFER);
    EXPECT_EQ(progress, 0);
}

TEST(ReceiveChunks, FailedReceivePassesItsStatusOn)
{
    std::vector<std::uint8_t> buffer(9);
    int calls = 0;
    const auto outcome = ReceiveChunks(
        std::span<std::uint8_t>(buffer), 4,
        [&](std::span<std::uint8_t> room) {
            return ++calls == 2 ? ChunkReply{MIO_ERR_TIMEOUT, 0, 0}
                                : ChunkReply{MIO_OK, static_cast<std::int32_t>(room.size()), 0};
        },
        [] {});
    EXPECT_EQ(outcome.status, MIO_ERR_TIMEOUT);
    EXPECT_EQ(outcome.received, 4u);
}

TEST(ReceiveChunks, SourceDeliveringNothingWithoutEndStops)
{
    std::vector<std::uint8_t> buffer(9);
    int calls = 0;
    const auto outcome = ReceiveChunks(
        std::span<std::uint8_t>(buffer), 4,
        [&](std::span<std::uint8_t>) {
            ++calls;
            return ChunkReply{MIO_OK, 0, 0};
        },
        [] {});
    EXPECT_EQ(outcome.status, MIO_ERR_PROTOCOL);
    EXPECT_EQ(calls, 1);
}

TEST(ReceiveChunks, ShortChunksUntilTheEnd)
{
    std::vector<std::uint8_t> buffer(11);  // 10 announced
    std::size_t delivered = 0;
    int progress = 0;
    const auto outcome = ReceiveChunks(
        std::span<std::uint8_t>(buffer), 4,
        [&](std::span<std::uint8_t> room) {
            const auto n = static_cast<std::int32_t>(
                std::min<std::size_t>({3, room.size(), 10 - delivered}));
            delivered += static_cast<std::size_t>(n);
            return ChunkReply{MIO_OK, n, delivered >= 10 ? 1 : 0};
        },
        [&] { ++progress; });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.received, 10u);
    EXPECT_EQ(progress, 4);  // 3 + 3 + 3 + 1: one notice per receive call
}

}  // namespace
}  // namespace romfeed_test
