// Where a run's output goes: two streams and the width of the terminal
// that shows them, handed to the Reporter so that it can be pointed at
// anything (a test's strings, a pseudo-terminal) without knowing the
// process's own descriptors.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>

namespace cli {

enum class OutputMode { Json, Terminal, Plain };

struct ReportStreams {
    std::ostream *out;  // JSON lines, the summary table for people
    std::ostream *err;  // lines for people, the terminal's lines
    // Columns of the terminal showing err, 0 when unknown; asked before
    // every redraw, so that a resized window is followed.
    std::function<std::size_t()> columns;
};

// Standard output and standard error; the width of the terminal on
// standard error.
ReportStreams StandardStreams();

// Json when asked for; Terminal when standard error is a terminal; else Plain.
OutputMode ChooseOutputMode(bool json);

}  // namespace cli
