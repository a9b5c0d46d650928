// What the front ends say of a run that did not write all it was to write,
// or wrote nothing because it must not: made from the result's values alone,
// so that the wizard, the command line and the history say the same.
#pragma once

#include <string>

#include "wizard/update_observer.h"

namespace wizard {

// For PartlyWritten, HistoryRefused, FileChanged and SerialMismatch:
// "the boot file was written and verified; the firmware file was not
// written (stopped); update it again"; empty for the other outcomes.
std::string WrittenText(const UpdateResult &result);

}  // namespace wizard
