// The failure report every step uses: a text of the library's string table,
// filled in order ("%s" takes narrow text, "%d" a signed 32-bit number),
// shown in a modal box with the library's name as caption. Returns once the
// box has been closed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/text.h"

namespace romfeed {

using ErrorArgument = platform::MessageArgument;

void ShowError(std::uint32_t number, std::initializer_list<ErrorArgument> arguments = {});

// Text 3002 followed by ":<path> errno=<error>".
void ShowOpenError(std::string_view path, int error);

// The filled text, as ShowError would show it.
std::string FormatMessage(std::uint32_t number, std::initializer_list<ErrorArgument> arguments);

inline constexpr const char *kCaption = "romfeed";

}  // namespace romfeed
