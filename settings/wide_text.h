// Values that the settings file's description reads as UTF-16 text (the end
// page's EndLabel texts): their limit counts UTF-16 code units, not bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace settings {

// Room of a wide value: 255 code units and the terminating zero.
inline constexpr std::size_t kWideValueUnits = 255;

// The longest start of the UTF-8 text that takes at most maxUnits UTF-16
// code units, never ending inside a character (a character beyond U+FFFF
// takes two units; a byte that begins no valid character counts as one, as
// its replacement character would).
std::string_view CutToUtf16Units(std::string_view text, std::size_t maxUnits);

}  // namespace settings
