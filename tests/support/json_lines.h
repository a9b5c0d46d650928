// What a program printed as JSON lines, read by an independent JSON parser
// (raw control characters in strings, bad escapes, invalid UTF-8 and
// trailing text are refused).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// Each line of text parsed as one JSON object; nullopt when any line is not.
std::optional<std::vector<nlohmann::json>> ParseJsonLines(std::string_view text);

}  // namespace testsupport
