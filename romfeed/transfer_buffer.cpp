/*
 * Manages one malloc block with a single owner: Allocate obtains it, moves hand it over and leave
 * the source empty, and reset or the destructor frees it.
 */
#include "romfeed/transfer_buffer.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace romfeed {

TransferBuffer TransferBuffer::Allocate(std::uint64_t size)
{
    TransferBuffer buffer;
    // Checked on the 64-bit value, before the cast to size_t could cut it short.
    if (size >= std::numeric_limits<std::size_t>::max() / 2) {
        return buffer;
    }
    // One byte at least, so that an empty buffer still has an address.
    const std::size_t length = size == 0 ? 1 : static_cast<std::size_t>(size);
    void *base = std::malloc(length);
    if (base == nullptr) {
        return buffer;
    }
    buffer.base_ = base;
    // Keeps the requested size, so a request for 0 reports 0 although one byte is held.
    buffer.size_ = size;
    return buffer;
}

TransferBuffer::~TransferBuffer()
{
    reset();
}

TransferBuffer::TransferBuffer(TransferBuffer &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

TransferBuffer &TransferBuffer::operator=(TransferBuffer &&other) noexcept
{
    if (this != &other) {
        // Frees the old block before its pointer is overwritten.
        reset();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void TransferBuffer::reset()
{
    if (base_ != nullptr) {
        std::free(base_);
        base_ = nullptr;
        size_ = 0;
    }
}

}  // namespace romfeed
