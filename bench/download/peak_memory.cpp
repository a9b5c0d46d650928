// Peak memory of one downloadFile of a 16 MiB raw file (write and read-back)
// against instrument-sim, which runs as a child process so that its memory
// is not counted.
//
// Two measures: the peak of live heap and mapped bytes during the call,
// counted by this program's definitions of malloc, calloc, realloc, free,
// memalign, mmap and munmap, which every allocation and mapping of the
// library, the link and the C++ standard library binds to (they pass on to
// the C library's own functions and to the system calls, and add up
// malloc_usable_size and the mapped lengths; the C library's own mappings,
// the heap's and thread stacks, do not come through them); and the process's
// peak resident set (getrusage ru_maxrss) before and after the call.
// Exit status 1 when the counted peak exceeds 2 x file size + 16 MiB.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "download_workload.h"
#include "romfeed/romfeed.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void AddBytes(std::size_t n)
{
    const std::size_t now = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void *Add(void *p)
{
    if (p != nullptr) {
        AddBytes(malloc_usable_size(p));
    }
    return p;
}

void Remove(void *p)
{
    if (p != nullptr) {
        g_live.fetch_sub(malloc_usable_size(p));
    }
}

// The anonymous mappings made through mmap below, so that an unmapped part
// is taken off only when it was counted (a mapped file's pages are not).
class Mappings {
public:
    void Add(std::uintptr_t start, std::size_t length)
    {
        const std::lock_guard lock(mutex_);
        for (Range &range : ranges_) {
            if (range.end == range.start) {
                range = {start, start + length};
                AddBytes(length);
                return;
            }
        }
    }

    // The counted bytes inside [start, start + length) are taken off; a
    // range cut in its middle becomes two.
    void Remove(std::uintptr_t start, std::size_t length)
    {
        const std::uintptr_t end = start + length;
        const std::lock_guard lock(mutex_);
        for (Range &range : ranges_) {
            const std::uintptr_t from = std::max(range.start, start);
            const std::uintptr_t to = std::min(range.end, end);
            if (from >= to) {
                continue;
            }
            g_live.fetch_sub(to - from);
            const Range tail{to, range.end};
            range.end = from;
            if (tail.end > tail.start) {
                for (Range &free : ranges_) {
                    if (free.end == free.start) {
                        free = tail;
                        break;
                    }
                }
            }
        }
    }

private:
    struct Range {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
    };
    std::mutex mutex_;
    std::array<Range, 256> ranges_{};
};

Mappings g_mappings;

long MaxRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size)
{
    return Add(__libc_malloc(size));
}
void *calloc(std::size_t count, std::size_t size)
{
    return Add(__libc_calloc(count, size));
}
void *realloc(void *pointer, std::size_t size)
{
    Remove(pointer);
    void *moved = __libc_realloc(pointer, size);
    if (moved == nullptr && size != 0 && pointer != nullptr) {
        Add(pointer);  // the old block stays
        return nullptr;
    }
    return Add(moved);
}
void free(void *pointer)
{
    Remove(pointer);
    __libc_free(pointer);
}
void *memalign(std::size_t alignment, std::size_t size)
{
    return Add(__libc_memalign(alignment, size));
}
void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    void *p = memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

// Anonymous mappings only: a mapped file's pages belong to the page cache.
void *mmap(void *address, std::size_t length, int protection, int flags, int fd, off_t offset)
{
    const long got = ::syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (got < 0) {
        return MAP_FAILED;
    }
    if ((flags & MAP_ANONYMOUS) != 0) {
        g_mappings.Add(static_cast<std::uintptr_t>(got), length);
    }
    return reinterpret_cast<void *>(got);
}
int munmap(void *address, std::size_t length)
{
    const long status = ::syscall(SYS_munmap, address, length);
    if (status == 0) {
        g_mappings.Remove(reinterpret_cast<std::uintptr_t>(address), length);
    }
    return status == 0 ? 0 : -1;
}

}  // extern "C"

int main()
{
    using namespace bench_download;
    Workload workload;
    const long rssBefore = MaxRssKiB();
    const std::size_t liveBefore = g_live.load();
    g_peak.store(liveBefore);

    const std::int32_t result = downloadFile(workload.id(), workload.raw_file().c_str(), kRawAddress,
                                             static_cast<std::uint32_t>(kRawSize), nullptr);
    const std::size_t peak = g_peak.load() - liveBefore;
    const long rssAfter = MaxRssKiB();
    const std::size_t bound = 2 * kRawSize + 16u * 1024u * 1024u;

    std::printf("downloadFile of %llu bytes: result %d\n", static_cast<unsigned long long>(kRawSize),
                static_cast<int>(result));
    std::printf("heap and mapped peak during the call: %.2f MiB (bound 2 x file + 16 MiB = %.2f MiB)\n",
                static_cast<double>(peak) / 1048576.0, static_cast<double>(bound) / 1048576.0);
    std::printf("resident set peak: %.2f MiB before the call, %.2f MiB after (+%.2f MiB)\n",
                static_cast<double>(rssBefore) / 1024.0, static_cast<double>(rssAfter) / 1024.0,
                static_cast<double>(rssAfter - rssBefore) / 1024.0);
    return result == 0 && peak <= bound ? 0 : 1;
}
