// Which instruments a command works on: the ones named with --serial, or
// every one found.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/instruments.h"

namespace cli {

struct Choice {
    std::vector<FoundInstrument> instruments;
    ExitStatus status = ExitStatus::Success;  // NoInstrument when a named one is missing or none is there
    std::string problem;                      // why, for standard error
};

// serials empty: every instrument found. Otherwise each named one, in the
// order named (duplicates once); a name that is not found is a problem.
Choice ChooseInstruments(const std::vector<std::string> &serials);

// Exactly one instrument: the named one, or the only one connected.
Choice ChooseOneInstrument(const std::vector<std::string> &serials);

}  // namespace cli
