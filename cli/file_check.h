// The check of each file the command line or the settings name for sending,
// made before anything is asked or started: a file that is missing, cannot be
// read, is no regular file or is empty cannot be a boot or firmware file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/exit_status.h"

namespace cli {

// Why path cannot be sent ("no such file", "a FIFO, not a regular file",
// "empty file", ...); nullopt when it can. Never waits on the path.
std::optional<std::string> FileRefusal(const std::string &path);

// One line on standard error, "tidewell-cli <command>: <path>: <reason>";
// returns ExitStatus::Usage.
ExitStatus RefuseFile(std::string_view command, std::string_view path, std::string_view reason);

// FileRefusal for path, refused with RefuseFile: nullopt when it may be sent.
std::optional<ExitStatus> CheckFileToSend(std::string_view command, const std::string &path);

}  // namespace cli
