// The read-back comparison, on its own thread and on the caller's: every
// difference is found wherever it lies (in the wide blocks, in the tail,
// in bytes not aligned for the wide blocks), and a buffer handed over
// earlier may be reused as soon as the next Compare() returns.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "romfeed/compare_worker.h"

namespace romfeed_test {
namespace {

using romfeed::CompareWorker;

struct Case {
    const char *name;
    std::size_t size;
    std::size_t offset;                  // start in both buffers; 1 = not aligned
    std::optional<std::size_t> differs;  // byte changed in the received copy
};

class CompareWorkerCase : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(CompareWorkerCase, FindsExactlyTheDifference)
{
    const auto &[c, threaded] = GetParam();
    std::vector<std::uint8_t> sent(c.size + 16);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    std::vector<std::uint8_t> received = sent;
    if (c.differs) {
        received[c.offset + *c.differs] ^= 0x01;
    }
    CompareWorker compare(threaded);
    compare.Compare(std::span(received).subspan(c.offset, c.size), std::span(sent).subspan(c.offset, c.size));
    EXPECT_EQ(compare.Identical(), !c.differs.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareWorkerCase,
    ::testing::Combine(
        ::testing::Values(Case{"Empty", 0, 0, std::nullopt}, Case{"OneByteSame", 1, 0, std::nullopt},
                          Case{"OneByteDiffers", 1, 0, 0}, Case{"WideBlocksSame", 4096, 0, std::nullopt},
                          Case{"FirstByte", 4096, 0, 0}, Case{"LastByteOfWideBlocks", 4096, 0, 4095},
                          Case{"MiddleOfAWideBlock", 4096 + 100, 0, 2049}, Case{"FirstByteOfTail", 4096 + 100, 0, 4096},
                          Case{"LastByteOfTail", 4096 + 100, 0, 4195}, Case{"ShorterThanOneStep", 255, 0, 254},
                          Case{"UnalignedSame", 4096, 1, std::nullopt}, Case{"UnalignedLastByte", 4096, 1, 4095}),
        ::testing::Bool()),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Threaded" : "Inline");
    });

// Two buffers in turn, as the read-back uses them: once Compare() for the
// next chunk returns, the earlier buffer is overwritten at once. A worker
// still busy with it would miss the difference the earlier chunk held.
TEST(CompareWorker, EarlierBufferIsFinishedBeforeTheNextCompareReturns)
{
    constexpr std::size_t kChunk = 256 * 1024;
    const std::vector<std::uint8_t> sent(4 * kChunk, 0x5A);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kChunk), std::vector<std::uint8_t>(kChunk)};
        CompareWorker compare(true);
        for (std::size_t chunk = 0; chunk < 4; ++chunk) {
            auto &buffer = buffers[chunk % 2];
            buffer.assign(kChunk, 0x5A);
            if (chunk == 1) {
                buffer[kChunk - 1] = 0;  // the only difference
            }
            compare.Compare(buffer, std::span(sent).subspan(chunk * kChunk, kChunk));
        }
        EXPECT_FALSE(compare.Identical()) << "round " << round;
    }
}

}  // namespace
}  // namespace romfeed_test
