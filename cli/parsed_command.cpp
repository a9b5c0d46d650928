#include "cli/parsed_command.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "cli/help_texts.h"
#include "cli/interrupt_signals.h"
#include "cli/reporter.h"

namespace cli {

namespace {

// Whether the words ask for JSON, also when they could not be parsed: a
// script that gave --json (even --json=1 beside a mistake) reads the
// summary line.
bool AsksForJson(Words args)
{
    for (const char *word : args) {
        const std::string_view text(word);
        if (text == "--") {
            return false;
        }
        if (text == "--json" || text.starts_with("--json=")) {
            return true;
        }
    }
    return false;
}

}  // namespace

ExitStatus RunParsedCommand(std::string_view command, Words args, std::span<const OptionSpec> specs,
                            const CommandBody &body)
{
    const Arguments arguments(args, specs);
    if (!arguments.Error().empty()) {
        const ExitStatus status = UsageError(command, arguments.Error());
        if (AsksForJson(args)) {
            PrintJsonSummary(std::cout, command, status);
        }
        return status;
    }
    if (arguments.Help()) {
        std::fputs(HelpText(command).data(), stdout);
        return ExitStatus::Success;
    }
    const bool json = arguments.Has("json");
    // A signal that ends the run before its reporter takes over (waiting
    // for an instrument) still leaves the last line.
    std::optional<InterruptSignals::LastWords> lastWords;
    if (json) {
        lastWords.emplace([command](int signal) {
            std::fflush(stdout);
            PrintJsonSummaryOfSignal(std::cout, command, signal);
        });
    }
    bool summarized = false;
    const ExitStatus status = body(arguments, summarized);
    // Scripts read the outcome from the last line, however the run ended.
    if (json && !summarized) {
        std::fflush(stdout);
        PrintJsonSummary(std::cout, command, status);
    }
    return status;
}

}  // namespace cli
