/*
 * Cuts a text at its first line feed and accepts or refuses that line whole, never shortening it
 * to fit.
 */
#include "package/version_line.h"

#include <algorithm>

namespace package {

std::optional<std::string> VersionLine(std::string_view data)
{
    // Without a line feed, npos makes this the whole text.
    std::string_view line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const bool usable = !line.empty() && line.size() <= kMaxVersionLength &&
                        std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~' && c != ','; });
    if (!usable) {
        return std::nullopt;
    }
    return std::string(line);
}

}  // namespace package
