// Peak memory of one downloadFile of a 16 MiB raw file (write and read-back)
// against instrument-sim, which runs as a child process so that its memory
// is not counted.
//
// Two measures: the peak of live heap bytes during the call, by a counting
// replacement of the global operator new/delete (every C++ allocation of the
// library, the link and the standard library goes through it; the size is
// taken with malloc_usable_size); and the process's peak resident set
// (getrusage ru_maxrss) before and after the call.
// Exit status 1 when the heap peak exceeds 2 x file size + 16 MiB.
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "download_workload.h"
#include "romfeed/romfeed.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void *Counted(void *p)
{
    if (p != nullptr) {
        const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
        std::size_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void Release(void *p)
{
    if (p != nullptr) {
        g_live.fetch_sub(malloc_usable_size(p));
        std::free(p);
    }
}

long MaxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

void *operator new(std::size_t n)
{
    if (void *p = Counted(std::malloc(n == 0 ? 1 : n))) {
        return p;
    }
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Counted(std::malloc(n == 0 ? 1 : n)); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Counted(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }

int main()
{
    using namespace bench_download;
    Workload workload;
    const long rssBefore = MaxRssKiB();
    const std::size_t liveBefore = g_live.load();
    g_peak.store(liveBefore);

    const std::int32_t result = downloadFile(workload.id(), workload.raw_file().c_str(), kRawAddress,
                                             static_cast<std::uint32_t>(kRawSize), nullptr);
    const std::size_t peakHeap = g_peak.load() - liveBefore;
    const long rssAfter = MaxRssKiB();
    const std::size_t bound = 2 * kRawSize + 16u * 1024u * 1024u;

    std::printf("downloadFile of %llu bytes: result %d\n", static_cast<unsigned long long>(kRawSize),
                static_cast<int>(result));
    std::printf("heap peak during the call: %.2f MiB (bound 2 x file + 16 MiB = %.2f MiB)\n",
                static_cast<double>(peakHeap) / 1048576.0, static_cast<double>(bound) / 1048576.0);
    std::printf("resident set peak: %.2f MiB before the call, %.2f MiB after (+%.2f MiB)\n",
                static_cast<double>(rssBefore) / 1024.0, static_cast<double>(rssAfter) / 1024.0,
                static_cast<double>(rssAfter - rssBefore) / 1024.0);
    return result == 0 && peakHeap <= bound ? 0 : 1;
}
