#include "romfeed/large_buffer.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

namespace romfeed {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHugePage = 2 * kMiB;
constexpr std::size_t kHugePagesFrom = 4 * kMiB;
// A longer freed mapping is not kept: it would hold its memory for as long as
// the process runs.
constexpr std::size_t kKeepAtMost = 64 * kMiB;

struct Mapping {
    void *base = nullptr;
    std::size_t length = 0;
};

std::size_t PageSize()
{
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// AddressSanitizer does not watch mappings: the bytes past a buffer's size
// and a kept mapping are marked, so that a use of them is reported as one
// past a heap block would be. Without it these do nothing. A mapping is
// unmarked before it goes, or a later mapping at its address would inherit
// the marks.
void Mark(void *base, std::size_t length)
{
    ASAN_POISON_MEMORY_REGION(base, length);
}

void Unmark(void *base, std::size_t length)
{
    ASAN_UNPOISON_MEMORY_REGION(base, length);
}

void Unmap(Mapping mapping)
{
    if (mapping.base != nullptr) {
        Unmark(mapping.base, mapping.length);
        ::munmap(mapping.base, mapping.length);
    }
}

// The one freed mapping kept for the next file. Constant-initialised and
// trivially destroyed, so buffers may come and go in static destructors.
class Spare {
public:
    // The kept mapping when it holds `length` bytes and is at most twice as
    // long, so that a read-back chunk does not take a whole file's mapping.
    Mapping Take(std::size_t length)
    {
        const std::lock_guard lock(mutex_);
        if (kept_.base == nullptr || kept_.length < length || kept_.length / 2 > length) {
            return {};
        }
        return std::exchange(kept_, Mapping{});
    }

    // Keeps the longer of the offered and the kept mapping; returns the
    // other one, to be unmapped. The offered one is already marked.
    Mapping Offer(Mapping mapping)
    {
        if (mapping.length > kKeepAtMost) {
            return mapping;
        }
        const std::lock_guard lock(mutex_);
        if (mapping.length > kept_.length) {
            std::swap(mapping, kept_);
        }
        return mapping;
    }

    Mapping TakeAny()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(kept_, Mapping{});
    }

private:
    std::mutex mutex_;
    Mapping kept_;
};

constinit Spare g_spare;

void *MapAnonymous(std::size_t length, int flags)
{
    void *base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

// A large mapping starts on a 2 MiB boundary and asks for huge pages, so that
// its pages are taken 2 MiB at a time (on a virtual machine each fault costs
// microseconds); MAP_POPULATE would take small pages before the advice, so
// the pages are populated after it. The advice is a wish: a kernel without
// transparent huge pages, or one too old to populate on request, refuses it
// and the buffer works the same.
void *MapHugeAligned(std::size_t length, LargeBuffer::Pages pages)
{
    const std::size_t spanLength = length + kHugePage;
    void *span = MapAnonymous(spanLength, 0);
    if (span == nullptr) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(span);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > start) {
        ::munmap(span, aligned - start);
    }
    const std::uintptr_t end = aligned + length;
    if (start + spanLength > end) {
        ::munmap(reinterpret_cast<void *>(end), start + spanLength - end);
    }
    auto *base = reinterpret_cast<void *>(aligned);
    ::madvise(base, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (pages == LargeBuffer::Pages::Populated) {
        ::madvise(base, length, MADV_POPULATE_WRITE);
    }
#else
    static_cast<void>(pages);
#endif
    return base;
}

void *MapPages(std::size_t length, LargeBuffer::Pages pages)
{
    if (length >= kHugePagesFrom) {
        return MapHugeAligned(length, pages);
    }
    return MapAnonymous(length, pages == LargeBuffer::Pages::Populated ? MAP_POPULATE : 0);
}

}  // namespace

LargeBuffer LargeBuffer::Allocate(std::uint64_t size, Pages pages)
{
    LargeBuffer buffer;
    if (size >= std::numeric_limits<std::size_t>::max() / 2) {
        return buffer;
    }
    if (size < kMapFrom) {
        // One byte at least, so that an empty buffer still has an address.
        void *base = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
        if (base != nullptr) {
            buffer.base_ = base;
            buffer.size_ = size;
        }
        return buffer;
    }
    const std::size_t page = PageSize();
    const std::size_t length = (static_cast<std::size_t>(size) + page - 1) / page * page;
    Mapping mapping = g_spare.Take(length);
    if (mapping.base == nullptr) {
        mapping.base = MapPages(length, pages);
        if (mapping.base == nullptr) {
            return buffer;
        }
        mapping.length = length;
    }
    Unmark(mapping.base, static_cast<std::size_t>(size));
    Mark(static_cast<std::uint8_t *>(mapping.base) + size, mapping.length - static_cast<std::size_t>(size));
    buffer.base_ = mapping.base;
    buffer.size_ = size;
    buffer.mapped_ = mapping.length;
    return buffer;
}

LargeBuffer::~LargeBuffer()
{
    reset();
}

LargeBuffer::LargeBuffer(LargeBuffer &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0))
{
}

LargeBuffer &LargeBuffer::operator=(LargeBuffer &&other) noexcept
{
    if (this != &other) {
        reset();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void LargeBuffer::reset()
{
    if (base_ == nullptr) {
        return;
    }
    if (mapped_ == 0) {
        std::free(base_);
    } else {
        Mark(base_, mapped_);
        Unmap(g_spare.Offer({base_, mapped_}));
    }
    base_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

void LargeBuffer::ReleaseSpare()
{
    Unmap(g_spare.TakeAny());
}

}  // namespace romfeed
