// Numbers written as text in the settings file and in instrument replies.
#pragma once

#include <cstdint>
#include <string_view>

namespace settings {

// Leading white space skipped, an optional sign, then decimal digits; the rest
// is ignored; no digits gives 0; a value beyond the signed 32-bit range takes
// the nearest limit.
std::int32_t ParseDecimal(std::string_view text);

// As ParseDecimal, except for the base after the optional sign: "0x" or "0X"
// introduces hexadecimal digits, a leading "0" octal digits, anything else
// decimal digits.
std::int32_t ParsePrefixedNumber(std::string_view text);

// Whether the whole text is one number by those rules (blanks around it
// allowed): a text that is not, such as "0xZZ" or "abc", still parses, to
// what its leading digits say, and the user deserves to hear it.
bool IsWholeDecimal(std::string_view text);
bool IsWholePrefixedNumber(std::string_view text);

}  // namespace settings
