// Runs as CSV, for a spreadsheet or a script: one header line, one line per
// run, CRLF line ends. A field holding a comma, a quote or a line break is
// quoted (RFC 4180). A text field that a spreadsheet would take for a
// formula (it begins with = + - @, a tab or a carriage return) gets a
// leading apostrophe, so that opening the file never runs what an
// instrument or a file name put there; plain numbers ("-3") stay numbers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/database.h"
#include "history/records.h"

namespace history {

std::string CsvField(std::string_view text);
std::string CsvLine(std::span<const std::string> fields);

// The header line and one run's line, each with its CRLF.
std::string RunsCsvHeader();
std::string RunCsvLine(const RunRow &run);

// The whole file: the header and the runs in the order given.
std::string RunsCsv(std::span<const RunRow> runs);

// Writes RunsCsv to path in one step: the file holds the old content or the
// whole new one, never a part.
Error WriteRunsCsv(const std::string &path, std::span<const RunRow> runs);

}  // namespace history
