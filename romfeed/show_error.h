// The failure report every step uses: a text of the library's string table,
// filled in order ("%s" takes narrow text, "%d" a signed 32-bit number),
// shown in a modal box with the library's name as caption.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace romfeed {

using ErrorArgument = std::variant<std::string_view, std::int32_t>;

void ShowError(std::uint32_t number, std::initializer_list<ErrorArgument> arguments = {});

}  // namespace romfeed
