// Which instruments a command works on: the ones named with --serial (by
// serial number or resource name), or every one found.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/instruments.h"

namespace cli {

struct Choice {
    std::vector<FoundInstrument> instruments;
    // NoInstrument when a named one is missing or none is there; Usage for a
    // malformed resource name.
    ExitStatus status = ExitStatus::Success;
    std::string problem;  // why, for standard error
};

// Why one of the names given with --serial can name no instrument (a
// resource name that does not parse), or empty: commands refuse such a
// name before they look for instruments.
std::string NamingProblem(const std::vector<std::string> &names);

// The serial number in a name: the name itself, or the serial number part
// of a resource name (for records kept by serial number). name must have
// passed NamingProblem.
std::string SerialInName(const std::string &name);

// names empty: every instrument found. Otherwise each named one, in the
// order named (duplicates once); a name is a serial number or a resource
// name (cli/resource_name.h); a name that is not found is a problem.
Choice ChooseInstruments(const std::vector<std::string> &names);

// Exactly one instrument: the named one, or the only one connected.
Choice ChooseOneInstrument(const std::vector<std::string> &names);

}  // namespace cli
