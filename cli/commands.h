// The commands of tidewell-cli. Each takes the words after its name and
// returns the process's exit status.
#pragma once

#include <span>
#include <string_view>

#include "cli/exit_status.h"

namespace cli {

class InterruptSignals;

struct CommandContext {
    std::string_view programPath;  // this program's own full path
    InterruptSignals *signals = nullptr;
};

using Words = std::span<const char *const>;

ExitStatus RunList(Words args, const CommandContext &context);
ExitStatus RunCheck(Words args, const CommandContext &context);
ExitStatus RunUpdate(Words args, const CommandContext &context);
ExitStatus RunHistory(Words args, const CommandContext &context);
ExitStatus RunStatus(Words args, const CommandContext &context);
ExitStatus RunDownloadFile(Words args, const CommandContext &context);
ExitStatus RunDownloadFileEx(Words args, const CommandContext &context);
ExitStatus RunDownloadFpgaFile(Words args, const CommandContext &context);
ExitStatus RunFlashWrite(Words args, const CommandContext &context);

// "tidewell-cli: <what>" and a hint to --help on standard error; ExitStatus::Usage.
ExitStatus UsageError(std::string_view command, std::string_view what);

}  // namespace cli
