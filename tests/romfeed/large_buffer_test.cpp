// The buffer for whole files: every size from empty to many MiB holds its
// bytes; a large one is a mapping of its own whose pages are there on return
// when asked for, and which goes back to the system when the buffer goes,
// except for the one mapping kept for the next file; threads side by side
// never share one.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "romfeed/large_buffer.h"

namespace romfeed_test {
namespace {

using romfeed::LargeBuffer;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kMiB = 1024 * 1024;

// The range is still mapped in this process.
bool Mapped(const void *base, std::size_t length)
{
    // msync fails with ENOMEM on any page that is not mapped.
    return ::msync(const_cast<void *>(base), length, MS_ASYNC) == 0 || errno != ENOMEM;
}

// How many of the range's pages are in memory.
std::size_t ResidentPages(const void *base, std::size_t length)
{
    std::vector<unsigned char> pages((length + kPage - 1) / kPage);
    if (::mincore(const_cast<void *>(base), length, pages.data()) != 0) {
        return 0;
    }
    std::size_t resident = 0;
    for (const unsigned char page : pages) {
        resident += page & 1u;
    }
    return resident;
}

class LargeBufferTest : public ::testing::Test {
protected:
    // Each test starts without a kept mapping, and leaves none behind.
    void SetUp() override { LargeBuffer::ReleaseSpare(); }
    void TearDown() override { LargeBuffer::ReleaseSpare(); }
};

TEST_F(LargeBufferTest, EverySizeHoldsItsBytes)
{
    const std::size_t sizes[] = {0,
                                 1,
                                 kPage - 1,
                                 kPage,
                                 LargeBuffer::kMapFrom - 1,
                                 LargeBuffer::kMapFrom,
                                 LargeBuffer::kMapFrom + 1,
                                 4 * kMiB + kPage + 3,  // huge pages asked for, an odd tail
                                 16 * kMiB};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const LargeBuffer buffer = LargeBuffer::Allocate(size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.bytes().size(), size);
        EXPECT_EQ(buffer.mapped(), size >= LargeBuffer::kMapFrom);
        for (std::size_t i = 0; i < size; ++i) {
            buffer.data()[i] = static_cast<std::uint8_t>(i * 131 + 7);
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) {
            wrong += buffer.data()[i] != static_cast<std::uint8_t>(i * 131 + 7);
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(LargeBufferTest, SizesPastWhatCanBeMappedAreRefused)
{
    for (const std::uint64_t size :
         {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{std::numeric_limits<std::size_t>::max() / 2}}) {
        SCOPED_TRACE(size);
        const LargeBuffer buffer = LargeBuffer::Allocate(size);
        EXPECT_FALSE(buffer);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(buffer.size(), 0u);
    }
}

TEST_F(LargeBufferTest, PopulatedPagesAreThereOnReturnAndOthersOnlyWhenTouched)
{
    struct Case {
        std::size_t size;
        LargeBuffer::Pages pages;
        bool resident;
    };
    const Case cases[] = {
        {LargeBuffer::kMapFrom, LargeBuffer::Pages::Populated, true},
        {8 * kMiB, LargeBuffer::Pages::Populated, true},
        {LargeBuffer::kMapFrom, LargeBuffer::Pages::OnDemand, false},
        {8 * kMiB, LargeBuffer::Pages::OnDemand, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.resident);
        LargeBuffer::ReleaseSpare();
        const LargeBuffer buffer = LargeBuffer::Allocate(c.size, c.pages);
        ASSERT_TRUE(buffer.mapped());
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kPage, 0u);
        const std::size_t pages = c.size / kPage;
        EXPECT_EQ(ResidentPages(buffer.data(), c.size), c.resident ? pages : 0u);
    }
}

TEST_F(LargeBufferTest, OneFreedMappingIsKeptForTheNextFileAndTheRestGoBack)
{
    const std::size_t size = 3 * kMiB;
    auto first = LargeBuffer::Allocate(size);
    auto second = LargeBuffer::Allocate(size);
    ASSERT_TRUE(first.mapped());
    ASSERT_TRUE(second.mapped());
    std::uint8_t *const kept = first.data();
    std::uint8_t *const returned = second.data();

    first.reset();
    second.reset();
    EXPECT_TRUE(Mapped(kept, size));
    EXPECT_FALSE(Mapped(returned, size));

    // The next file of about that size gets the kept mapping.
    const auto next = LargeBuffer::Allocate(size - kPage);
    EXPECT_EQ(next.data(), kept);
    EXPECT_EQ(next.size(), size - kPage);
}

TEST_F(LargeBufferTest, TheKeptMappingIsTheLongerAndNotTakenByAMuchSmallerBuffer)
{
    auto chunk = LargeBuffer::Allocate(kMiB);
    auto file = LargeBuffer::Allocate(16 * kMiB);
    std::uint8_t *const chunkAt = chunk.data();
    std::uint8_t *const fileAt = file.data();
    chunk.reset();
    file.reset();
    EXPECT_FALSE(Mapped(chunkAt, kMiB));
    EXPECT_TRUE(Mapped(fileAt, 16 * kMiB));

    const auto small = LargeBuffer::Allocate(kMiB);
    EXPECT_NE(small.data(), fileAt);
    const auto again = LargeBuffer::Allocate(16 * kMiB);
    EXPECT_EQ(again.data(), fileAt);
}

TEST_F(LargeBufferTest, ReleaseSpareUnmapsTheKeptMapping)
{
    auto buffer = LargeBuffer::Allocate(2 * kMiB);
    std::uint8_t *const at = buffer.data();
    buffer.reset();
    ASSERT_TRUE(Mapped(at, 2 * kMiB));
    LargeBuffer::ReleaseSpare();
    EXPECT_FALSE(Mapped(at, 2 * kMiB));
}

TEST_F(LargeBufferTest, AMovedBufferIsGivenBackOnceByItsNewOwner)
{
    auto source = LargeBuffer::Allocate(2 * kMiB);
    std::uint8_t *const at = source.data();
    LargeBuffer target = std::move(source);
    EXPECT_FALSE(source);
    source.reset();
    EXPECT_EQ(target.data(), at);
    EXPECT_TRUE(target.mapped());

    // Assigning over a mapped buffer gives its mapping back (to the spare).
    target = LargeBuffer::Allocate(8 * kMiB);
    EXPECT_TRUE(Mapped(at, 2 * kMiB));
    LargeBuffer::ReleaseSpare();
    EXPECT_FALSE(Mapped(at, 2 * kMiB));
    target.data()[8 * kMiB - 1] = 1;
}

#if defined(__SANITIZE_ADDRESS__)
// A mapping is rounded up to whole pages and a kept one lies unused: the
// address checker is told of both, as it knows a heap block's end.
TEST_F(LargeBufferTest, BytesPastTheSizeAndAKeptMappingAreOutOfBoundsForTheAddressChecker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t size = LargeBuffer::kMapFrom + 1;
    EXPECT_DEATH(
        {
            const auto buffer = LargeBuffer::Allocate(size);
            static_cast<void>(*static_cast<volatile std::uint8_t *>(buffer.data() + size));
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto buffer = LargeBuffer::Allocate(size);
            auto *const kept = static_cast<volatile std::uint8_t *>(buffer.data());
            buffer.reset();
            static_cast<void>(*kept);
        },
        "use-after-poison");
}
#endif

// Updates side by side: each thread fills its buffers with its own byte and
// finds only that byte when it reads them back, so no mapping is handed to
// two threads at once, the kept one included.
TEST_F(LargeBufferTest, ThreadsSideBySideNeverShareAMapping)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    const std::size_t sizes[] = {LargeBuffer::kMapFrom, kMiB + 17, 5 * kMiB, 100};
    std::vector<std::size_t> wrong(kThreads, 0);
    std::vector<std::size_t> failed(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const auto mark = static_cast<std::uint8_t>(t + 1);
                for (int round = 0; round < kRounds; ++round) {
                    const LargeBuffer buffer = LargeBuffer::Allocate(sizes[(round + t) % std::size(sizes)]);
                    if (!buffer) {
                        ++failed[t];
                        continue;
                    }
                    std::fill_n(buffer.data(), buffer.size(), mark);
                    std::this_thread::yield();
                    for (const std::uint8_t byte : buffer.bytes()) {
                        wrong[t] += byte != mark;
                    }
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failed[t], 0u) << "thread " << t;
        EXPECT_EQ(wrong[t], 0u) << "thread " << t;
    }
}

}  // namespace
}  // namespace romfeed_test
