/*
 * Cuts a message into units, one per successful call to next(), which moves pos_ over a header and
 * its parameters and past the separator behind them. The parse_ methods share that position, and
 * since peek() has no bounds check, each must know that a byte is left. A failure sets a code and
 * passes false up to next(), which abandons the rest of the message. Texts, keywords and blocks
 * point into the message, so its bytes must outlive the units. to_integer() and to_boolean() later
 * turn a parsed parameter into a value.
 */
#include "sim/scpi_parser.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sim::scpi {
namespace {

// IEEE 488.2 white space: every control character and blank except the line
// feed, which ends a program message.
bool is_blank(std::uint8_t c) { return c <= 0x20 && c != '\n'; }
// The bound keeps letters to ASCII, whatever the C locale says about higher bytes.
bool is_alpha(std::uint8_t c) { return std::isalpha(c) != 0 && c < 0x80; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_keyword_char(std::uint8_t c) { return is_alpha(c) || is_digit(c) || c == '_'; }

constexpr std::size_t kMaxMnemonic = 12;
constexpr std::size_t kMaxDigits = 255;

bool fail(ParseError &error, int code, std::string detail = {}) {
    error.code = code;
    error.detail = std::move(detail);
    return false;
}

}  // namespace

std::string_view MessageParser::view(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char *>(data_.data()) + from, to - from};
}

void MessageParser::skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
}

// The unit is reset first, so nothing from an earlier call remains, but after an error it may hold
// the parts parsed before the failure.
MessageParser::Status MessageParser::next(Unit &unit, ParseError &error) {
    unit = Unit{};
    for (;;) {
        skip_blanks();
        if (at_end()) return Status::End;
        if (peek() != '\n') break;
        ++pos_;  // empty program message
        program_start_ = true;
    }
    // Handed to this unit and then cleared: in "A;B\nC" the units A and C carry the flag and B
    // does not.
    unit.starts_program_message = program_start_;
    program_start_ = false;

    // Moving to the end makes the following call return End, so a caller's loop finishes.
    auto give_up = [&] {
        pos_ = data_.size();
        return Status::Error;
    };
    if (!parse_header(unit.header, error)) return give_up();

    // A header is followed by the end, a unit or message separator, or blanks
    // and then parameters.
    if (!at_end() && !is_blank(peek()) && peek() != ';' && peek() != '\n') {
        fail(error, -111);
        return give_up();
    }
    skip_blanks();
    bool expect_param = !at_end() && peek() != ';' && peek() != '\n';
    while (expect_param) {
        Param param;
        if (!parse_param(param, error)) return give_up();
        unit.params.push_back(std::move(param));
        skip_blanks();
        if (at_end() || peek() == ';' || peek() == '\n') break;
        if (peek() != ',') {
            fail(error, -103);
            return give_up();
        }
        ++pos_;
        skip_blanks();
        // A comma promises another parameter. Without this test "A 1," would reach parse_param(),
        // which would peek() past the end.
        if (at_end() || peek() == ';' || peek() == '\n') {
            fail(error, -109, "parameter expected after ','");
            return give_up();
        }
    }
    if (!at_end()) {
        if (peek() == '\n') program_start_ = true;
        ++pos_;  // the ';' or line feed
    }
    return Status::Unit;
}

// Without a letter to start on, -102 means that the text stopped where a name was due, as in "A:"
// at the end, and -101 that some other character stands there, as in "A:1".
bool MessageParser::parse_keyword(std::string_view &keyword, ParseError &error) {
    if (at_end() || !is_alpha(peek())) {
        return fail(error, at_end() || is_blank(peek()) || peek() == ';' || peek() == '\n' ? -102 : -101);
    }
    std::size_t start = pos_;
    while (!at_end() && is_keyword_char(peek())) ++pos_;
    if (pos_ - start > kMaxMnemonic) return fail(error, -112);
    keyword = view(start, pos_);
    return true;
}

// Needs one byte left, which next() has checked. A common header takes a single name, so the ':'
// in "*A:B" is left for next() to reject with -111.
bool MessageParser::parse_header(Header &header, ParseError &error) {
    std::size_t start = pos_;
    if (peek() == '*') {
        header.common = true;
        ++pos_;
        std::string_view keyword;
        if (!parse_keyword(keyword, error)) return false;
        header.keywords.push_back(keyword);
    } else {
        if (peek() == ':') {
            header.absolute = true;
            ++pos_;
        }
        for (;;) {
            std::string_view keyword;
            if (!parse_keyword(keyword, error)) return false;
            header.keywords.push_back(keyword);
            if (at_end() || peek() != ':') break;
            ++pos_;
        }
    }
    if (!at_end() && peek() == '?') {
        header.query = true;
        ++pos_;
    }
    header.text = view(start, pos_);
    return true;
}

bool MessageParser::parse_param(Param &param, ParseError &error) {
    std::uint8_t c = peek();
    if (c == '"' || c == '\'') return parse_string(param, error);
    if (c == '#') return parse_hash(param, error);
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return parse_decimal(param, error);
    if (is_alpha(c)) {
        std::size_t start = pos_;
        while (!at_end() && is_keyword_char(peek())) ++pos_;
        if (pos_ - start > kMaxMnemonic) return fail(error, -144);
        param.kind = ParamKind::Character;
        param.text = view(start, pos_);
        return true;
    }
    return fail(error, -101);
}

// Looks for the opening quote character and nothing else, so ';' and line feeds inside are data.
// 'it''s' gives the value it's, while text keeps the quotes as written.
bool MessageParser::parse_string(Param &param, ParseError &error) {
    std::size_t start = pos_;
    std::uint8_t quote = peek();
    ++pos_;
    for (;;) {
        if (at_end()) return fail(error, -151, "missing closing quote");
        std::uint8_t c = peek();
        ++pos_;
        if (c == quote) {
            if (at_end() || peek() != quote) break;
            ++pos_;  // doubled quote stands for one
        }
        param.string_value += static_cast<char>(c);
    }
    param.kind = ParamKind::String;
    param.text = view(start, pos_);
    return true;
}

// In "#15hello" the 1 announces one length digit, the 5 is the length, and the block is hello.
// Separators inside a block of known length are plain data.
bool MessageParser::parse_hash(Param &param, ParseError &error) {
    std::size_t start = pos_;
    ++pos_;
    if (at_end()) return fail(error, -161);
    std::uint8_t c = peek();
    if (c >= '1' && c <= '9') {
        std::size_t count = c - '0';
        ++pos_;
        if (data_.size() - pos_ < count) return fail(error, -161, "length digits missing");
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i, ++pos_) {
            if (!is_digit(peek())) return fail(error, -161, "length digits missing");
            length = length * 10 + (peek() - '0');
        }
        // Compares with the bytes left instead of adding to pos_. At most nine digits were read,
        // so length stays below 1000000000 and cannot overflow.
        if (data_.size() - pos_ < length) return fail(error, -161, "block shorter than announced");
        param.kind = ParamKind::Block;
        param.block = data_.subspan(pos_, length);
        pos_ += length;
        return true;
    }
    if (c == '0') {
        // Indefinite block: everything up to the line feed that ends the message.
        ++pos_;
        if (data_.back() != '\n' || data_.size() - 1 < pos_) {
            return fail(error, -161, "indefinite block not ended by a line feed");
        }
        param.kind = ParamKind::Block;
        param.block = data_.subspan(pos_, data_.size() - 1 - pos_);
        // Stops on the final line feed, not behind it, so that next() still sees the message end.
        // "#0\n" gives an empty block.
        pos_ = data_.size() - 1;
        return true;
    }
    unsigned base = 0;
    switch (std::toupper(c)) {
    case 'H':
        base = 16;
        break;
    case 'Q':
        base = 8;
        break;
    case 'B':
        base = 2;
        break;
    default:
        return fail(error, -101);
    }
    ++pos_;
    std::size_t digits_start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && is_keyword_char(peek())) {
        unsigned digit;
        std::uint8_t d = static_cast<std::uint8_t>(std::toupper(peek()));
        if (is_digit(d)) {
            digit = d - '0';
        } else if (d >= 'A' && d <= 'F') {
            digit = d - 'A' + 10;
        } else {
            return fail(error, -121);
        }
        if (digit >= base) return fail(error, -121);
        // Tested before multiplying, because the product would wrap. In base 16, sixteen F digits
        // give exactly the largest value, and a seventeenth exceeds the bound and gives -124.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
            return fail(error, -124);
        }
        value = value * base + digit;
        ++pos_;
    }
    if (pos_ == digits_start) return fail(error, -121, "no digits");
    param.kind = ParamKind::NonDecimal;
    param.integer = value;
    param.text = view(start, pos_);
    return true;
}

// Checks the form and keeps the text; to_integer() works out the number. Digits on one side of the
// point are enough, so "5." and ".5" pass, while "." gives -120.
bool MessageParser::parse_decimal(Param &param, ParseError &error) {
    std::size_t start = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    std::size_t digits = 0;
    while (!at_end() && is_digit(peek())) ++pos_, ++digits;
    if (!at_end() && peek() == '.') {
        ++pos_;
        while (!at_end() && is_digit(peek())) ++pos_, ++digits;
    }
    if (digits == 0) return fail(error, -120);
    if (digits > kMaxDigits) return fail(error, -124);
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        std::size_t exponent_digits = 0;
        while (!at_end() && is_digit(peek())) ++pos_, ++exponent_digits;
        if (exponent_digits == 0) return fail(error, -121);
        // Limits the digits, not the size: 1E99999 passes here, and to_integer() then finds it
        // infinite and reports -222.
        if (exponent_digits > 5) return fail(error, -123);
    }
    if (!at_end() && is_keyword_char(peek())) return fail(error, -131);
    param.kind = ParamKind::Decimal;
    param.text = view(start, pos_);
    return true;
}

std::optional<std::int64_t> to_integer(const Param &param, std::int64_t min, std::int64_t max, int &error) {
    if (param.kind == ParamKind::NonDecimal) {
        // The upper limit is tested first, as unsigned. With a max that is not negative, what
        // passes fits an int64, so the cast for the lower test keeps the value.
        if (param.integer > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(param.integer) < min) {
            error = -222;
            return std::nullopt;
        }
        return static_cast<std::int64_t>(param.integer);
    }
    if (param.kind != ParamKind::Decimal) {
        error = -104;
        return std::nullopt;
    }
    std::int64_t whole = 0;
    auto text = param.text;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // Taken only if the whole text was consumed. This path is exact where a double is not, as for
    // 9007199254740993. "1.5" stops at the point and an overlong number sets ec, and both go on to
    // the conversion below.
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (whole < min || whole > max) {
            error = -222;
            return std::nullopt;
        }
        return whole;
    }
    // Fractions and exponents: round as an instrument does.
    std::string copy(param.text);
    double value = std::strtod(copy.c_str(), nullptr);
    // In the default rounding mode a half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4.
    double rounded = std::nearbyint(value);
    // The limits as doubles may round up (INT64_MAX becomes 2^63, which no
    // int64 holds): compare against the first value beyond the range.
    constexpr double kBeyond = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(rounded) || rounded >= kBeyond || rounded < static_cast<double>(min) ||
        rounded > static_cast<double>(max)) {
        error = -222;
        return std::nullopt;
    }
    return static_cast<std::int64_t>(rounded);
}

// Numbers are rounded before the test against 0, so 0.4 is false and 0.6 is true. Words other than
// ON and OFF give -224, strings and blocks -104.
std::optional<bool> to_boolean(const Param &param, int &error) {
    if (param.kind == ParamKind::Character) {
        std::string upper;
        for (char c : param.text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "ON") return true;
        if (upper == "OFF") return false;
        error = -224;
        return std::nullopt;
    }
    auto value =
        to_integer(param, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), error);
    if (!value) return std::nullopt;
    return *value != 0;
}

}  // namespace sim::scpi
