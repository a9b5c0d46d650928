/*
 * Builds a JSON object as text that grows field by field. The text starts as "{", each Add or
 * AddRaw has Key write the separator and name and then appends the value, and Text returns a copy
 * with the closing brace. JsonString does the escaping for keys and text values alike.
 */
#include "cli/json_line.h"

#include <cmath>
#include <cstdio>

#include "cli/terminal_text.h"

namespace cli {

std::string JsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        const std::size_t length = Utf8Length(text);
        // Drops one byte only, so reading resumes at the next byte and a valid character after a
        // bad one survives.
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        // C1 controls are valid text, but a terminal would obey them.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (length > 1 && !c1) {
            out.append(text.substr(0, length));
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (const char *shortEscape = ShortEscape(text.front())) {
            out += shortEscape;
        } else if (c1 || c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c1 ? static_cast<unsigned char>(text[1]) : c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

// A length of 1 means only the opening brace is there, so the first field gets no comma. Repeated
// keys are not detected.
void JsonLine::Key(std::string_view key)
{
    if (m_text.size() > 1) {
        m_text += ',';
    }
    m_text += JsonString(key);
    m_text += ':';
}

JsonLine &JsonLine::Add(std::string_view key, std::string_view value)
{
    Key(key);
    m_text += JsonString(value);
    return *this;
}

JsonLine &JsonLine::Add(std::string_view key, std::int64_t value)
{
    Key(key);
    m_text += std::to_string(value);
    return *this;
}

JsonLine &JsonLine::Add(std::string_view key, double value)
{
    Key(key);
    if (!std::isfinite(value)) {
        m_text += "null";  // JSON has no infinity or NaN
        return *this;
    }
    char number[32];
    // Six significant digits: 1234567.0 becomes 1.23457e+06, so large values lose precision here
    // but not in the integer overload.
    std::snprintf(number, sizeof number, "%.6g", value);
    m_text += number;
    return *this;
}

JsonLine &JsonLine::Add(std::string_view key, bool value)
{
    Key(key);
    m_text += value ? "true" : "false";
    return *this;
}

// json goes in unescaped and unchecked; a malformed value breaks the whole line.
JsonLine &JsonLine::AddRaw(std::string_view key, std::string_view json)
{
    Key(key);
    m_text += json;
    return *this;
}

}  // namespace cli
