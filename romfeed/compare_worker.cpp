/*
 * Compares pairs of byte blocks, on a second thread if one was started, and keeps a single verdict
 * that stays false after the first difference. Compare hands a pair over through one slot guarded
 * by mutex_, waiting while an earlier pair occupies it; Run compares outside the lock and then
 * frees the slot. Identical waits for the slot to be free before reading the verdict. The blocks
 * are not copied, so their bytes must stay unchanged until their pair is done.
 */
#include "romfeed/compare_worker.h"

#include <cstring>

#include "romfeed/quiet_thread.h"

namespace romfeed {
namespace {

// Vectors of 16 and 32 bytes that may alias anything and need only the
// 16-byte alignment of the heap.
using Lane16 = std::uint64_t __attribute__((vector_size(16), may_alias, aligned(16)));
using Lane32 = std::uint64_t __attribute__((vector_size(32), may_alias, aligned(16)));

bool Aligned(const std::uint8_t *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
}

// Only equality is asked for, not order: the differences of aligned blocks
// are gathered without a branch per block, in fewer instructions than
// memcmp needs (the read-back is as long as the file).
template <typename Lane>
__attribute__((always_inline)) inline bool SameIn(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Eight lanes a step, 128 or 256 bytes. With Lane32, 1000 bytes take three steps (768 bytes)
    // and leave 232 to memcmp.
    constexpr std::size_t kStep = 8 * sizeof(Lane);
    std::size_t done = 0;
    if (Aligned(a.data()) && Aligned(b.data())) {
        Lane d0{}, d1{}, d2{}, d3{};
        for (; a.size() - done >= kStep; done += kStep) {
            const auto *x = reinterpret_cast<const Lane *>(a.data() + done);
            const auto *y = reinterpret_cast<const Lane *>(b.data() + done);
            // XOR leaves a bit set wherever the blocks differ, and OR keeps it to the end, so one
            // test after the loop is enough.
            d0 |= (x[0] ^ y[0]) | (x[4] ^ y[4]);
            d1 |= (x[1] ^ y[1]) | (x[5] ^ y[5]);
            d2 |= (x[2] ^ y[2]) | (x[6] ^ y[6]);
            d3 |= (x[3] ^ y[3]) | (x[7] ^ y[7]);
        }
        const Lane d = d0 | d1 | d2 | d3;
        for (std::size_t i = 0; i < sizeof(Lane) / sizeof(std::uint64_t); ++i) {
            if (d[i] != 0) {
                return false;
            }
        }
    }
    // For unaligned blocks done is still 0 and memcmp does all the work.
    return done == a.size() || std::memcmp(a.data() + done, b.data() + done, a.size() - done) == 0;
}

#if defined(__x86_64__)
// AVX2 instructions are confined to this function, which Same enters only after asking the
// processor; SameIn is inlined here so that it is built for that target.
__attribute__((target("avx2"))) bool SameWide(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return SameIn<Lane32>(a, b);
}
#endif

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) {
        return SameWide(a, b);
    }
#endif
    return SameIn<Lane16>(a, b);
}

}  // namespace

CompareWorker::CompareWorker(bool threaded)
{
    if (!threaded) {
        return;
    }
    // Started in the body, when the members Run uses have been initialised.
    thread_ = StartQuietThread([this] { Run(); });
}

CompareWorker::~CompareWorker()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CompareWorker::Compare(std::span<const std::uint8_t> received, std::span<const std::uint8_t> expected)
{
    if (!thread_.joinable()) {
        identical_ = identical_ && Same(received, expected);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    // The verdict can no longer change, so later pairs are dropped.
    if (!identical_) {
        return;
    }
    received_ = received;
    expected_ = expected;
    pending_ = true;
    lock.unlock();
    changed_.notify_all();
}

bool CompareWorker::Identical()
{
    if (!thread_.joinable()) {
        return identical_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    return identical_;
}

void CompareWorker::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return pending_ || stopping_; });
        // A pending pair goes before stopping, so one handed over just before destruction is still
        // compared.
        if (!pending_) {
            return;
        }
        const auto received = received_;
        const auto expected = expected_;
        // pending_ stays true while unlocked, which keeps Compare from replacing the pair and
        // Identical from answering early.
        lock.unlock();
        const bool same = Same(received, expected);
        lock.lock();
        identical_ = identical_ && same;
        pending_ = false;
        changed_.notify_all();
    }
}

}  // namespace romfeed
