#include "settings/number_text.h"

#include <algorithm>
#include <limits>

#include "platform/text.h"

namespace settings {

namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

bool IsHexDigit(char c)
{
    return DigitValue(c) < 16;
}

// Where the number at the start of text ends (after blanks, sign, prefix and
// digits), and whether it had a digit.
std::size_t NumberEnd(std::string_view text, bool prefixed, bool &digits)
{
    std::size_t i = 0;
    while (i < text.size() && platform::IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    int base = 10;
    if (prefixed && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        IsHexDigit(text[i + 2])) {
        base = 16;
        i += 2;
    } else if (prefixed && i < text.size() && text[i] == '0') {
        base = 8;
    }
    const std::size_t first = i;
    while (i < text.size() && DigitValue(text[i]) < base) {
        ++i;
    }
    digits = i > first;
    return i;
}

bool IsWhole(std::string_view text, bool prefixed)
{
    bool digits = false;
    const std::size_t end = NumberEnd(text, prefixed, digits);
    // "089" is octal 0 followed by "89": not whole either.
    return digits && platform::Trim(text.substr(end)).empty();
}

}  // namespace

std::int32_t ParseDecimal(std::string_view text)
{
    return platform::ParseLeadingDecimal(text);
}

std::int32_t ParsePrefixedNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && platform::IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size() &&
        IsHexDigit(text[i + 2])) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        base = 8;
    }
    // The magnitude stops growing once past the range, so any number of
    // digits is safe; the sign then picks the limit.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && DigitValue(text[i]) < base; ++i) {
        magnitude = std::min(magnitude * base + DigitValue(text[i]), kLimit);
    }
    const std::int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
    return static_cast<std::int32_t>(value);
}

bool IsWholeDecimal(std::string_view text)
{
    return IsWhole(text, false);
}

bool IsWholePrefixedNumber(std::string_view text)
{
    return IsWhole(text, true);
}

}  // namespace settings
