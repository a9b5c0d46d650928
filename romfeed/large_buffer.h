// A byte buffer for a whole file, an image or read-back data. A large one is
// a mapping of its own, given back to the system when the buffer goes: from
// the C heap, a freed block of many MiB stays with the thread's arena, and
// threads that download side by side each kept one. The pages are taken in
// one go when the buffer is made (the caller fills it next), so a fresh
// process does not fault them in one by one. One freed mapping per process is
// kept for the next file; small buffers come from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace romfeed {

class LargeBuffer {
public:
    // Sizes from here on are mappings of their own.
    static constexpr std::size_t kMapFrom = 256 * 1024;

    // Populated: every page is there when Allocate returns, for a buffer the
    // caller fills at once. OnDemand: pages come as they are first touched.
    enum class Pages { Populated, OnDemand };

    LargeBuffer() = default;
    // An empty buffer (false) when the memory cannot be had. A size of 0
    // gives a valid buffer without bytes.
    static LargeBuffer Allocate(std::uint64_t size, Pages pages = Pages::Populated);

    ~LargeBuffer();
    LargeBuffer(LargeBuffer &&other) noexcept;
    LargeBuffer &operator=(LargeBuffer &&other) noexcept;
    LargeBuffer(const LargeBuffer &) = delete;
    LargeBuffer &operator=(const LargeBuffer &) = delete;

    explicit operator bool() const { return base_ != nullptr; }
    friend bool operator==(const LargeBuffer &buffer, std::nullptr_t) { return buffer.base_ == nullptr; }
    std::uint8_t *data() const { return static_cast<std::uint8_t *>(base_); }
    std::uint8_t *get() const { return data(); }
    std::uint64_t size() const { return size_; }
    std::span<std::uint8_t> bytes() const { return {data(), static_cast<std::size_t>(size_)}; }
    // A mapping of its own rather than heap memory.
    bool mapped() const { return mapped_ != 0; }
    void reset();

    // Unmaps the mapping kept for the next file, for a program that has no
    // more files to handle for a while.
    static void ReleaseSpare();

private:
    void *base_ = nullptr;
    std::uint64_t size_ = 0;
    std::size_t mapped_ = 0;  // the mapping's length; 0 for heap memory
};

}  // namespace romfeed
