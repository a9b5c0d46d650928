// What the front ends say about an instrument whose last update was cut off
// while writing.
#pragma once

#include <string>

#include "history/records.h"

namespace wizard {

// "the last update of KX7400112 was interrupted during the firmware file at
// 43 % on 2026-12-14 10:22; update it again" (local time of the last
// checkpoint). Empty when the run was not interrupted while writing.
std::string InterruptedText(const history::RunRow &run);

// "interrupted: firmware file 43 %" for a table column; empty as above.
std::string InterruptedCell(const history::RunRow &run);

// How a run stands, for a table column: its outcome ("success", ...), the
// cell above, "interrupted before writing", or "running".
std::string RunResultCell(const history::RunRow &run);

}  // namespace wizard
