// A byte buffer of any size for a whole file or a transfer, from the C heap
// without zero-filling. The allocator keeps a freed large block for the next
// one of its size, so a second download does not fault its pages in again;
// a large buffer also asks for huge pages, so that the first one takes a
// fault per 2 MiB instead of one per 4 KiB (on a virtual machine a fault
// costs microseconds, and a 16 MiB file read into fresh memory spent most of
// its time on them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class ByteBuffer {
public:
    ByteBuffer() = default;
    // An empty buffer (false) when the memory cannot be had. A size of 0
    // gives a valid buffer without bytes.
    static ByteBuffer Allocate(std::uint64_t size);

    ~ByteBuffer();
    ByteBuffer(ByteBuffer &&other) noexcept;
    ByteBuffer &operator=(ByteBuffer &&other) noexcept;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    explicit operator bool() const { return base_ != nullptr; }
    std::uint8_t *data() const { return static_cast<std::uint8_t *>(base_); }
    std::uint64_t size() const { return size_; }
    std::span<std::uint8_t> bytes() const { return {data(), static_cast<std::size_t>(size_)}; }
    void reset();

private:
    void *base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace platform
