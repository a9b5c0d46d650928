// The largest file a download can take, and so the largest package read:
// its length must fit in 32 bits.
#pragma once

#include <cstdint>

namespace package {

inline constexpr std::uint64_t kLargestFileSent = 0xFFFFFFFFull;

}  // namespace package
