/*
 * Turns a storage name into its one canonical spelling or refuses it, checking each component
 * before it is added to the result.
 */
#include "sim/storage.h"

namespace sim {

std::optional<std::string> canonical_storage_name(std::string_view name) {
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty() || name.size() > 255) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    // Runs once more when start equals the size, so that a trailing slash yields an empty last
    // component: "a/" is refused, like "a//b".
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        for (char c : part) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
        }
        if (!out.empty()) out += '/';
        out += part;
        start = slash + 1;
    }
    return out;
}

}  // namespace sim
