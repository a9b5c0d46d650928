// What the front ends say of a run that did not write all it was to write,
// or wrote nothing because it must not: made from the result's values alone,
// so that the wizard, the command line and the history say the same.
#pragma once

#include <string>

#include "flow/update_observer.h"
#include "flow/write_gate.h"

namespace texts {

// For PartlyWritten, HistoryRefused, FileChanged and SerialMismatch:
// "the boot file was written and verified; the firmware file was not
// written (stopped); update it again"; empty for the other outcomes.
std::string WrittenText(const flow::UpdateResult &result);

// What a stop requested now leaves, said for people: "the boot file runs to
// its end; the firmware file will not be written".
std::string StopPointText(const flow::StopPoint &point);

}  // namespace texts
