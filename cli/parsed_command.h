// The frame every command with --json shares: parse the words, answer
// --help, run the command, and make sure a JSON run ends with a summary line
// however it ended (no instrument, a usage or settings error after parsing).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "cli/arguments.h"
#include "cli/commands.h"

namespace cli {

// body runs the command; it sets summarized when it printed the run's own
// summary (Reporter::Finish or its own). A parse error is a usage error.
using CommandBody = std::function<ExitStatus(const Arguments &arguments, bool &summarized)>;

ExitStatus RunParsedCommand(std::string_view command, Words args, std::span<const OptionSpec> specs,
                            const CommandBody &body);

}  // namespace cli
