// File data and firmware images move between the steps of a download as one
// owned buffer; a step that fails lets it go, the last step frees it.
#pragma once

#include "romfeed/large_buffer.h"

namespace romfeed {

using DataBuffer = LargeBuffer;

}  // namespace romfeed
