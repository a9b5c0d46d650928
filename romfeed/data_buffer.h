// File data and firmware images move between the steps of a download as one
// owned buffer; a step that fails lets it go, the last step frees it.
#pragma once

#include <cstdint>
#include <memory>

namespace romfeed {

using DataBuffer = std::unique_ptr<std::uint8_t[]>;

}  // namespace romfeed
