#include "cli/parsed_command.h"

#include <cstdio>
#include <iostream>

#include "cli/help_texts.h"
#include "cli/reporter.h"

namespace cli {

ExitStatus RunParsedCommand(std::string_view command, Words args, std::span<const OptionSpec> specs,
                            const CommandBody &body)
{
    const Arguments arguments(args, specs);
    if (!arguments.Error().empty()) {
        return UsageError(command, arguments.Error());
    }
    if (arguments.Help()) {
        std::fputs(HelpText(command).data(), stdout);
        return ExitStatus::Success;
    }
    bool summarized = false;
    const ExitStatus status = body(arguments, summarized);
    // Scripts read the outcome from the last line, however the run ended.
    if (arguments.Has("json") && !summarized) {
        std::fflush(stdout);
        PrintJsonSummary(std::cout, command, status);
    }
    return status;
}

}  // namespace cli
