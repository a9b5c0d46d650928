// Reproducible bytes for files, flash images and link traffic in tests and
// benchmarks: the same seed gives the same bytes, different seeds different
// ones, and nothing compresses them or mistakes them for text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A linear congruential sequence; the top byte of each state is the output
// (its low bits repeat too soon). The seed is spread first, so that seeds 1,
// 2, 3 do not begin alike.
template <typename Container>
Container SampleOf(std::size_t size, std::uint32_t seed)
{
    Container bytes(size, typename Container::value_type{});
    std::uint32_t state = seed * 2654435761u + 1u;
    for (auto &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<typename Container::value_type>(state >> 24);
    }
    return bytes;
}

inline std::vector<std::uint8_t> SampleBytes(std::size_t size, std::uint32_t seed)
{
    return SampleOf<std::vector<std::uint8_t>>(size, seed);
}

inline std::string SampleText(std::size_t size, std::uint32_t seed)
{
    return SampleOf<std::string>(size, seed);
}

}  // namespace testsupport
