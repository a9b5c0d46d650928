// The file the image reader reads: a regular file opened read-only, so that a
// read can neither block for ever (a FIFO) nor run without end (a device).
#pragma once

#include "platform/regular_file.h"

namespace romfeed::image {

using ImageFile = platform::RegularFile;

}  // namespace romfeed::image
