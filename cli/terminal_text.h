// Text from instruments, files and the library made safe to show on a
// terminal: a serial number or a settings value must not move the cursor,
// change colours, break a line or be cut at a NUL byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// Length of the valid UTF-8 sequence at the start of text, 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t Utf8Length(std::string_view text);

// "\\n", "\\r" or "\\t" for a line feed, carriage return or tab; null for
// any other byte.
const char *ShortEscape(char c);

// text with every control character (C0, DEL, C1) and every byte that is
// not valid UTF-8 written as an escape: "\n", "\r", "\t", "\x1B", "\u009B".
// Valid printable text, backslashes included, is kept as it is.
std::string TerminalText(std::string_view text);

// CSV text (RFC 4180, CRLF row ends) as TerminalText shows it, row by row:
// each row on its own line, a line break inside a quoted field escaped.
std::string TerminalCsv(std::string_view csv);

}  // namespace cli
