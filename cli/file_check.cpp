/*
 * Tests whether a local file can be sent and turns a refusal into one message and the usage exit
 * status, so that a command can stop before it starts work on an instrument.
 */
#include "cli/file_check.h"

#include <cstdio>

#include "cli/terminal_text.h"
#include "flow/opened_file.h"
#include "platform/regular_file.h"

namespace cli {

std::optional<std::string> FileRefusal(const std::string &path)
{
    const platform::RegularFile file(path);
    if (!file.is_open()) {
        return file.Reason();
    }
    if (file.size() == 0) {
        return "empty file";
    }
    // A file of exactly kLargestFileSent bytes still passes; one byte more is refused.
    if (file.size() > package::kLargestFileSent) {
        return "4 GiB or more, more than a download can take";
    }
    return std::nullopt;
}

ExitStatus RefuseFile(std::string_view command, std::string_view path, std::string_view reason)
{
    // A path may hold anything but '/' and NUL: shown escaped.
    std::fprintf(stderr, "tidewell-cli %.*s: %s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 TerminalText(path).c_str(), static_cast<int>(reason.size()), reason.data());
    return ExitStatus::Usage;
}

std::optional<ExitStatus> CheckFileToSend(std::string_view command, const std::string &path)
{
    // Having a reason at all means refusal, whatever its text.
    if (const auto reason = FileRefusal(path)) {
        return RefuseFile(command, path, *reason);
    }
    return std::nullopt;
}

}  // namespace cli
