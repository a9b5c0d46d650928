// How many terminal columns UTF-8 text takes, for aligning columns and for
// cutting lines to a terminal's width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Columns of UTF-8 text as a terminal shows it: a wide character (CJK,
// most emoji) takes two, a combining mark or zero-width character none.
// A byte that is not valid UTF-8 and a character without a defined width
// take one each, as a terminal's replacement mark does: erring wide keeps
// a cut line from wrapping.
std::size_t DisplayWidth(std::string_view text);

// The longest start of text that fits in `columns`, cut between whole
// characters; marks that combine with the last character kept stay with it.
std::string CutToWidth(std::string_view text, std::size_t columns);

}  // namespace cli
