// Byte limits on UTF-8 text that never split a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace settings {

// The longest prefix of text of at most maxBytes bytes that does not end in
// the middle of a UTF-8 sequence.
std::string_view CutAtCharBoundary(std::string_view text, std::size_t maxBytes);

}  // namespace settings
