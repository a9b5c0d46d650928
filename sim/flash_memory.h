// The instrument's flash memory: erased bytes in this process, or kept in a
// file, so that what was written survives the simulator being killed, as a
// real instrument's flash survives a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace sim {

class FlashMemory {
public:
    // `size` bytes, all 0xFF. With `file`: mapped from that file, which is
    // created erased when missing and must otherwise hold exactly `size`
    // bytes. Throws std::system_error or std::runtime_error.
    explicit FlashMemory(std::size_t size, const std::optional<std::filesystem::path> &file = std::nullopt);
    ~FlashMemory();
    FlashMemory(const FlashMemory &) = delete;
    FlashMemory &operator=(const FlashMemory &) = delete;

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    std::uint8_t *begin() { return data_; }

private:
    std::vector<std::uint8_t> memory_;  // without a file
    void *mapping_ = nullptr;           // with one
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sim
