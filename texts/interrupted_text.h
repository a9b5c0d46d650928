// What the front ends say about an instrument whose last update left it
// needing another: cut off while writing, or ended without writing and
// verifying every file.
#pragma once

#include <string>

#include "history/records.h"
#include "history/run_reader.h"

namespace texts {

// Empty unless record.UpdateAgain(). For a write cut off in a file: "the
// last update of KX7400112 was interrupted during the firmware file at 43 %
// on 2026-12-14 10:22; update it again" (local time of the last checkpoint).
// For one cut off after its downloads: "the last update of KX7400112 was
// interrupted on 2026-12-14 10:22 and did not write every file (it got as
// far as the firmware file, stage verify, 100 %); update it again". For one
// that ended so: "the last update of KX7400112 on 2026-12-14 10:20 did not
// write every file (...); update it again" (local time it began).
std::string UpdateAgainText(const history::InstrumentRecord &record);

// For a table column, empty as above: "interrupted: firmware file 43 %", or
// for a write that ended, its outcome and where it stopped
// ("download-failed: firmware file 100 %").
std::string UpdateAgainCell(const history::InstrumentRecord &record);

// "interrupted: firmware file 43 %" for a table column; empty unless the run
// was interrupted while writing.
std::string InterruptedCell(const history::RunRow &run);

// How a run stands, for a table column: its outcome ("success", ...), the
// cell above, "interrupted before writing", or "running".
std::string RunResultCell(const history::RunRow &run);

}  // namespace texts
