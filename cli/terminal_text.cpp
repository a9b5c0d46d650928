/*
 * Escapes text for a terminal from front to back: TerminalText asks Utf8Length for the sequence at
 * the front, copies or escapes it and moves on by its length, or by one byte when it is invalid.
 * TerminalCsv cuts at line feeds outside quotes and passes each row through TerminalText, so only
 * its own row ends stay real. Nothing is kept between calls.
 */
#include "cli/terminal_text.h"

#include <cstdio>

namespace cli {

std::size_t Utf8Length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // text must not be empty: its first byte is read unchecked.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3Fu);
    }
    // E0 80 80 passes the loop with value 0, below 0x800; F4 90 80 80 gives 0x110000, above the
    // limit.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return 0;
    }
    return length;
}

const char *ShortEscape(char c)
{
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

std::string TerminalText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char escaped[8];
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        const std::size_t length = Utf8Length(text);
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            text.remove_prefix(1);
            continue;
        }
        // U+0080 to U+009F: C1 controls, which terminals obey as ESC sequences.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            // After lead C2 the second byte equals the code point: C2 9B is U+009B.
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(text[1]));
            out += escaped;
        } else if (length > 1 || (c >= 0x20 && c != 0x7F)) {
            out.append(text.substr(0, length));
        } else if (const char *shortEscape = ShortEscape(text.front())) {
            out += shortEscape;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string TerminalCsv(std::string_view csv)
{
    std::string out;
    bool quoted = false;  // a doubled quote leaves and enters again
    std::size_t rowBegin = 0;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        if (csv[i] == '"') {
            quoted = !quoted;
        } else if (csv[i] == '\n' && !quoted) {
            // The row's own CR is dropped, as CRLF is added back unescaped; i > rowBegin keeps an
            // empty row from looking before its start.
            const std::size_t rowEnd = i > rowBegin && csv[i - 1] == '\r' ? i - 1 : i;
            out += TerminalText(csv.substr(rowBegin, rowEnd - rowBegin)) + "\r\n";
            rowBegin = i + 1;
        }
    }
    // What follows the last row end, empty when the CSV ends with one, gets no line end.
    return out + TerminalText(csv.substr(rowBegin));
}

}  // namespace cli
