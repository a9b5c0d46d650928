#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0U) == 0x80U;
}

// Length of the sequence that a lead byte announces; 0 for a byte that
// cannot begin one.
std::size_t SequenceLength(unsigned char lead)
{
    if (lead < 0x80U) {
        return 1;
    }
    if (lead >= 0xC2U && lead <= 0xDFU) {
        return 2;
    }
    if (lead >= 0xE0U && lead <= 0xEFU) {
        return 3;
    }
    if (lead >= 0xF0U && lead <= 0xF4U) {
        return 4;
    }
    return 0;
}

// Decodes one character at the start of text. Returns the number of bytes
// taken (at least 1) and sets valid; an invalid sequence takes its maximal
// valid prefix, so that the next one starts a fresh character.
std::size_t DecodeOne(std::string_view text, char32_t &code_point, bool &valid)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = SequenceLength(lead);
    valid = false;
    if (length == 0) {
        return 1;
    }
    if (length == 1) {
        code_point = lead;
        valid = true;
        return 1;
    }
    // The second byte's range excludes overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead == 0xE0U) {
        low = 0xA0U;
    } else if (lead == 0xEDU) {
        high = 0x9FU;
    } else if (lead == 0xF0U) {
        low = 0x90U;
    } else if (lead == 0xF4U) {
        high = 0x8FU;
    }
    char32_t value = lead & (0xFFU >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            return i;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool in_range = i == 1 ? (byte >= low && byte <= high) : IsContinuation(byte);
        if (!in_range) {
            return i;
        }
        value = (value << 6) | (byte & 0x3FU);
    }
    code_point = value;
    valid = true;
    return length;
}

void AppendUtf8(std::string &out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes) {
        return text;
    }
    // Step back over at most three continuation bytes to the character that
    // the cut would split; keep it only if it ends before the cut.
    std::size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 && IsContinuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    if (start == max_bytes) {
        return text.substr(0, max_bytes);
    }
    // A character (or the valid start of one) reaching past the cut is
    // dropped whole; bytes that form no character are cut where the limit
    // falls.
    char32_t ignored = 0;
    bool valid = false;
    const std::size_t taken = DecodeOne(text.substr(start), ignored, valid);
    if (SequenceLength(static_cast<unsigned char>(text[start])) > 1 && start + taken > max_bytes) {
        return text.substr(0, start);
    }
    return text.substr(0, max_bytes);
}

std::size_t CopyTruncated(std::span<char> buffer, std::string_view text)
{
    if (buffer.empty()) {
        return 0;
    }
    const std::string_view cut = CutUtf8(text, buffer.size() - 1);
    std::copy(cut.begin(), cut.end(), buffer.begin());
    buffer[cut.size()] = '\0';
    return cut.size();
}

std::u16string ToUtf16(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        char32_t code_point = 0;
        bool valid = false;
        const std::size_t taken = DecodeOne(utf8, code_point, valid);
        utf8.remove_prefix(taken);
        if (!valid) {
            out += kReplacement;
        } else if (code_point < 0x10000) {
            out += static_cast<char16_t>(code_point);
        } else {
            code_point -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code_point >> 10));
            out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(utf16[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::int32_t ParseLeadingDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude in 64 bits and stop growing once past the
    // range, so that any number of digits is safe.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), kLimit);
    }
    const std::int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
    return static_cast<std::int32_t>(value);
}

std::string FormatMessage(std::string_view pattern, std::span<const MessageArgument> args)
{
    std::string out;
    out.reserve(pattern.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const char following = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c != '%' || (following != 's' && following != 'd' && following != '%')) {
            out += c;
            continue;
        }
        ++i;
        if (following == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            continue;
        }
        const MessageArgument &arg = args[next++];
        if (const auto *text = std::get_if<std::string_view>(&arg)) {
            out += *text;
        } else {
            out += std::to_string(std::get<std::int32_t>(arg));
        }
    }
    return out;
}

}  // namespace platform
