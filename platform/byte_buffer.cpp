#include "platform/byte_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <utility>

namespace platform {

namespace {

constexpr std::uintptr_t kHugePage = 2u * 1024u * 1024u;
constexpr std::size_t kHugePagesFrom = 4u * 1024u * 1024u;

// Only the whole huge pages inside the block are marked; the rest of it, and
// whatever the allocator keeps beside it, is left as it was. The advice is a
// wish: a kernel without transparent huge pages refuses it, and the buffer
// works the same.
void AskForHugePages(void *base, std::size_t length)
{
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + length) & ~(kHugePage - 1);
    if (end > first) {
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
    }
}

}  // namespace

ByteBuffer ByteBuffer::Allocate(std::uint64_t size)
{
    ByteBuffer buffer;
    if (size >= std::numeric_limits<std::size_t>::max() / 2) {
        return buffer;
    }
    // One byte at least, so that an empty buffer still has an address.
    const std::size_t length = size == 0 ? 1 : static_cast<std::size_t>(size);
    void *base = std::malloc(length);
    if (base == nullptr) {
        return buffer;
    }
    if (length >= kHugePagesFrom) {
        AskForHugePages(base, length);
    }
    buffer.base_ = base;
    buffer.size_ = size;
    return buffer;
}

ByteBuffer::~ByteBuffer()
{
    reset();
}

ByteBuffer::ByteBuffer(ByteBuffer &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

ByteBuffer &ByteBuffer::operator=(ByteBuffer &&other) noexcept
{
    if (this != &other) {
        reset();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ByteBuffer::reset()
{
    if (base_ != nullptr) {
        std::free(base_);
        base_ = nullptr;
        size_ = 0;
    }
}

}  // namespace platform
