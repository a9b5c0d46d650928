// tidewell-cli: the update flow of the wizard for scripts and racks of
// instruments, without a display.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/help_texts.h"
#include "cli/interrupt_signals.h"
#include "settings/settings.h"

namespace {

// One row of the command table: the word typed and the function that handles the words after it.
struct Command {
    std::string_view name;
    cli::ExitStatus (*run)(cli::Words, const cli::CommandContext &);
};

// Searched from the top for an exact match, so abbreviations and other letter cases are not
// accepted.
constexpr Command kCommands[] = {
    {"list", cli::RunList},
    {"check", cli::RunCheck},
    {"update", cli::RunUpdate},
    {"history", cli::RunHistory},
    {"status", cli::RunStatus},
    {"download-file", cli::RunDownloadFile},
    {"download-file-ex", cli::RunDownloadFileEx},
    {"download-fpga-file", cli::RunDownloadFpgaFile},
    {"flash-write", cli::RunFlashWrite},
};

}  // namespace

int main(int argc, char **argv)
{
    // Before any thread starts, so that every thread leaves the signals to
    // the main loop.
    cli::InterruptSignals signals;

    const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view{};
    // Covers both no argument and an empty first one. The help goes to standard error because this
    // counts as wrong usage; help that was asked for goes to standard output.
    if (first.empty()) {
        std::fputs(cli::HelpText("").data(), stderr);
        return cli::StatusValue(cli::ExitStatus::Usage);
    }
    // "help list" is answered here, while "list --help" reaches RunList, which handles the option
    // itself.
    if (first == "--help" || first == "-h" || first == "help") {
        const std::string_view topic = argc > 2 ? std::string_view(argv[2]) : std::string_view{};
        if (!cli::HasHelp(topic)) {
            return cli::StatusValue(cli::UsageError("help", "no command '" + std::string(topic) + "'"));
        }
        std::fputs(cli::HelpText(topic).data(), stdout);
        return cli::StatusValue(cli::ExitStatus::Success);
    }
    if (first == "--version") {
        std::printf("tidewell-cli %s\n", TIDEWELL_VERSION);
        return cli::StatusValue(cli::ExitStatus::Success);
    }
    const std::string program_path = settings::OwnProgramPath();
    // Holds a pointer to signals, which lives in main and so outlasts the command that runs.
    const cli::CommandContext context{program_path, &signals};
    for (const Command &command : kCommands) {
        if (command.name == first) {
            // Skips the program name and the command: "tidewell-cli list --json --watch" has argc
            // 4 and passes 2 words. A non-empty first means argc is at least 2, so the subtraction
            // cannot go below zero.
            return cli::StatusValue(command.run(cli::Words(argv + 2, static_cast<std::size_t>(argc - 2)), context));
        }
    }
    return cli::StatusValue(cli::UsageError("", "no command '" + std::string(first) + "'"));
}
