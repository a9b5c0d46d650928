/*
 * Splits text at line feeds and parses each piece as a JSON object, giving up at the first bad
 * line.
 */
#include "json_lines.h"

namespace testsupport {

std::optional<std::vector<nlohmann::json>> ParseJsonLines(std::string_view text)
{
    std::vector<nlohmann::json> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;  // every line ends with a line feed
        }
        nlohmann::json value = nlohmann::json::parse(text.substr(0, end), nullptr, false);
        // With exceptions off, a failed parse yields a discarded value, which is not an object
        // either.
        if (!value.is_object()) {
            return std::nullopt;
        }
        lines.push_back(std::move(value));
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace testsupport
