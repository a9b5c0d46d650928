// Text helpers for narrow UTF-8 text with byte limits: cutting at character
// boundaries, bounded copies into C buffers, UTF-16 conversion, trimming and
// a small message formatter for "%s"/"%d" texts.
#ifndef PLATFORM_TEXT_H
#define PLATFORM_TEXT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// The longest prefix of text of at most max_bytes bytes that does not end
// inside a UTF-8 character. Invalid bytes count as characters of their own.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

// Copies text into buffer, cut at a character boundary so that it fits with
// its terminating zero. Returns the number of bytes copied, without the zero.
// An empty buffer receives nothing.
std::size_t CopyTruncated(std::span<char> buffer, std::string_view text);

// UTF-8 to UTF-16. Each maximal invalid sequence becomes one U+FFFD.
std::u16string ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

// True for space, tab, carriage return, line feed, vertical tab, form feed.
constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// text without leading and trailing blanks.
std::string_view Trim(std::string_view text);

// The leading decimal number of text: blanks skipped, an optional sign, then
// digits; the rest is ignored. No digits give 0; a value beyond the signed
// 32-bit range gives the nearest limit.
std::int32_t ParseLeadingDecimal(std::string_view text);

using MessageArgument = std::variant<std::string_view, std::int32_t>;

// Replaces "%s" and "%d" in pattern by the arguments in order ("%%" gives
// "%"). A number given for "%s" or a text given for "%d" is written as it is.
// A placeholder without an argument left is replaced by nothing; extra
// arguments are ignored; any other "%" is copied unchanged.
std::string FormatMessage(std::string_view pattern, std::span<const MessageArgument> args);

}  // namespace platform

#endif
