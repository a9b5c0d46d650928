// One JSON object on one line, built field by field. Texts are taken as
// UTF-8: control characters, quotes and backslashes are escaped, and bytes
// that are not valid UTF-8 become U+FFFD, so every line parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

class JsonLine {
public:
    JsonLine &Add(std::string_view key, std::string_view value);
    JsonLine &Add(std::string_view key, const char *value) { return Add(key, std::string_view(value)); }
    JsonLine &Add(std::string_view key, std::int64_t value);
    JsonLine &Add(std::string_view key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
    JsonLine &Add(std::string_view key, double value);
    JsonLine &Add(std::string_view key, bool value);
    // A value that is already JSON (a nested object or array).
    JsonLine &AddRaw(std::string_view key, std::string_view json);

    // "{...}" without a line feed.
    std::string Text() const { return m_text + "}"; }

private:
    void Key(std::string_view key);
    std::string m_text = "{";
};

}  // namespace cli
