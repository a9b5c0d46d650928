/*
 * Parses JSON text strictly into JsonValue trees, by recursive descent. Document starts at Value,
 * which picks a reader by the next character; objects and arrays call Value again for their
 * contents. The methods share one position in the text, pos_, and each moves it past what it has
 * accepted. A failure comes back as nullopt through every level, and the position is not restored,
 * so a Reader serves for one document. ParseJsonLines applies the same parser to each line of a
 * longer text.
 */
#include "json_value.h"

#include <cstdlib>

namespace testsupport {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<JsonValue> Document()
    {
        auto value = Value(0);
        Space();
        // Text left over after the value is refused, so "1 2" fails although 1 was read.
        if (!value || pos_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    void Space()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Moves past word only when the text continues with exactly that, and otherwise leaves pos_
    // alone, so callers can try one word after another. At the end of the text substr is empty and
    // the answer is false.
    bool Take(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    std::optional<JsonValue> Value(int depth)
    {
        // Bounds the recursion, so that deep nesting fails instead of exhausting the stack. The
        // outermost value has depth 0: 65 nested empty arrays pass and a 66th is refused.
        if (depth > 64) {
            return std::nullopt;
        }
        Space();
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        const char c = text_[pos_];
        if (c == '{') {
            return ObjectValue(depth);
        }
        if (c == '[') {
            return ArrayValue(depth);
        }
        if (c == '"') {
            auto s = StringValue();
            return s ? std::optional<JsonValue>(JsonValue{*s}) : std::nullopt;
        }
        // Only the word itself is compared. In "truest" the value true is taken, and the caller
        // then refuses the "st" that follows.
        if (Take("true")) {
            return JsonValue{true};
        }
        if (Take("false")) {
            return JsonValue{false};
        }
        if (Take("null")) {
            return JsonValue{nullptr};
        }
        // Whatever is left must be a number; a character that is neither a minus sign nor a digit
        // fails there for lack of digits.
        return NumberValue();
    }

    std::optional<JsonValue> ObjectValue(int depth)
    {
        // Value has already seen the opening brace, so it is skipped unchecked.
        ++pos_;
        auto object = std::make_shared<JsonObject>();
        Space();
        // The empty object is handled before the loop. After a comma the loop insists on another
        // key, which refuses the trailing comma in {"a":1,}.
        if (Take("}")) {
            return JsonValue{object};
        }
        while (true) {
            Space();
            auto key = StringValue();
            Space();
            if (!key || !Take(":")) {
                return std::nullopt;
            }
            auto value = Value(depth + 1);
            if (!value) {
                return std::nullopt;
            }
            (*object)[*key] = std::move(*value);
            Space();
            if (Take("}")) {
                return JsonValue{object};
            }
            if (!Take(",")) {
                return std::nullopt;
            }
        }
    }

    std::optional<JsonValue> ArrayValue(int depth)
    {
        ++pos_;
        auto array = std::make_shared<JsonArray>();
        Space();
        if (Take("]")) {
            return JsonValue{array};
        }
        while (true) {
            // After a comma a value must follow: in [1,] Value meets the bracket and fails.
            auto value = Value(depth + 1);
            if (!value) {
                return std::nullopt;
            }
            array->push_back(std::move(*value));
            Space();
            if (Take("]")) {
                return JsonValue{array};
            }
            if (!Take(",")) {
                return std::nullopt;
            }
        }
    }

    // Checks the JSON grammar by hand first, because strtod alone would also accept forms such as
    // "0x10", "inf" or ".5".
    std::optional<JsonValue> NumberValue()
    {
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') {
            ++pos_;
        }
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
                ++pos_;
            }
            return pos_ - from;
        };
        const std::size_t intStart = pos_;
        const std::size_t intDigits = digits();
        // A leading zero may only stand alone: "0" and "-0.5" pass, "01" does not.
        if (intDigits == 0 || (intDigits > 1 && text_[intStart] == '0')) {
            return std::nullopt;
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) {
                return std::nullopt;
            }
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                return std::nullopt;
            }
        }
        // The copy gives strtod the terminating null that a string_view lacks, and ends the number
        // exactly where the grammar check stopped.
        return JsonValue{std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr)};
    }

    // Writes one code point in one to four bytes. U+00E9 takes two: 0xC0 | 3 gives 0xC3, and 0x80
    // | 0x29 gives 0xA9.
    static void AppendUtf8(std::string &out, char32_t c)
    {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Reads exactly four hex digits of either case, the first being the highest: "00e9" gives
    // 0xE9.
    std::optional<char32_t> Hex4()
    {
        if (pos_ + 4 > text_.size()) {
            return std::nullopt;
        }
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // Length of a valid UTF-8 sequence at pos_, 0 when invalid.
    std::size_t Utf8Here() const
    {
        // Reads without a bounds check. pos_ must be inside the text for b(0), and the later bytes
        // are touched only after the length test below.
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        const unsigned char lead = b(0);
        // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF,
        // so they get length 0.
        std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                      : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                       : 0;
        if (n == 0 || pos_ + n > text_.size()) {
            return 0;
        }
        for (std::size_t i = 1; i < n; ++i) {
            if ((b(i) & 0xC0) != 0x80) {
                return 0;
            }
        }
        // The second byte has a narrower range after four leads: 0xE0 and 0xF0 could start
        // overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
        if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F) || (lead == 0xF0 && b(1) < 0x90) ||
            (lead == 0xF4 && b(1) > 0x8F)) {
            return 0;
        }
        return n;
    }

    std::optional<std::string> StringValue()
    {
        if (!Take("\"")) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw control characters, line feeds included, must be written as escapes.
            if (c < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                const std::size_t n = Utf8Here();
                if (n == 0) {
                    return std::nullopt;
                }
                out.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size()) {
                return std::nullopt;
            }
            const char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto first = Hex4();
                if (!first) {
                    return std::nullopt;
                }
                char32_t code = *first;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (!Take("\\u")) {
                        return std::nullopt;
                    }
                    auto second = Hex4();
                    if (!second || *second < 0xDC00 || *second > 0xDFFF) {
                        return std::nullopt;
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return std::nullopt;
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // The text ran out before the closing quote.
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text)
{
    return Reader(text).Document();
}

// Splitting at line feeds cannot cut a valid string, since a raw line feed inside one is refused
// anyway. Empty text gives an empty list, while a blank line gives nullopt because it holds no
// value.
std::optional<std::vector<JsonValue>> ParseJsonLines(std::string_view text)
{
    std::vector<JsonValue> values;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;  // every line ends with a line feed
        }
        auto value = ParseJson(text.substr(0, end));
        if (!value || !value->IsObject()) {
            return std::nullopt;
        }
        values.push_back(std::move(*value));
        text.remove_prefix(end + 1);
    }
    return values;
}

}  // namespace testsupport
