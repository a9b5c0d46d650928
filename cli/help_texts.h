// The texts of "tidewell-cli --help" and "tidewell-cli COMMAND --help".
#pragma once

#include <string_view>

namespace cli {

// The overview for an empty topic, else the command's own text.
std::string_view HelpText(std::string_view command);
bool HasHelp(std::string_view command);

}  // namespace cli
