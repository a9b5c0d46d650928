// A transfer buffer of any size, from the C heap without zero-filling: the
// allocator keeps a freed large block for the next one of its size, so a
// second download does not fault its pages in again (a fault per 4 KiB is
// what a many-megabyte transfer would otherwise spend its time on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace romfeed {

class TransferBuffer {
public:
    TransferBuffer() = default;
    // An empty buffer (false) when the memory cannot be had. A size of 0
    // gives a valid buffer without bytes.
    static TransferBuffer Allocate(std::uint64_t size);

    ~TransferBuffer();
    TransferBuffer(TransferBuffer &&other) noexcept;
    TransferBuffer &operator=(TransferBuffer &&other) noexcept;
    TransferBuffer(const TransferBuffer &) = delete;
    TransferBuffer &operator=(const TransferBuffer &) = delete;

    explicit operator bool() const { return base_ != nullptr; }
    std::uint8_t *data() const { return static_cast<std::uint8_t *>(base_); }
    std::uint64_t size() const { return size_; }
    std::span<std::uint8_t> bytes() const { return {data(), static_cast<std::size_t>(size_)}; }
    void reset();

private:
    void *base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace romfeed
