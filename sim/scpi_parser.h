// Splits an instrument message into program message units the way an
// IEEE 488.2 parser does: headers (common "*XXX", or ":"-separated
// keywords, "?" for queries), units joined by ";", program messages ended by
// a line feed, and parameters: decimal and non-decimal (#H/#Q/#B) numbers,
// character data, quoted strings ('' or "" inside doubled) and
// arbitrary blocks ("#<n><length><bytes>", or "#0<bytes>" up to the final
// line feed).
//
// The parser works in place: block parameters are views into the message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::scpi {

enum class ParamKind { Decimal, NonDecimal, Character, String, Block };

struct Param {
    ParamKind kind = ParamKind::Decimal;
    std::string_view text;                // as written (not for blocks)
    std::string string_value;             // String: the value, quotes undoubled
    std::uint64_t integer = 0;            // NonDecimal: the value
    std::span<const std::uint8_t> block;  // Block: the data bytes
};

struct Header {
    bool common = false;                     // "*CLS", "*IDN?"
    bool absolute = false;                   // leading ":"
    bool query = false;                      // trailing "?"
    std::vector<std::string_view> keywords;  // common: the one name without "*"
    std::string_view text;                   // as written
};

struct Unit {
    Header header;
    std::vector<Param> params;
    bool starts_program_message = false;  // resets the compound-header path
};

struct ParseError {
    int code = 0;  // SCPI error number (-1xx)
    std::string detail;
};

class MessageParser {
public:
    explicit MessageParser(std::span<const std::uint8_t> message)
        : data_(message) {}

    enum class Status { Unit, Error, End };

    // Parses the next unit into `unit`, or reports the error of the unit that
    // could not be parsed (`error`). After an error the rest of the message
    // is skipped: with binary blocks in it there is no safe place to resume.
    Status next(Unit &unit, ParseError &error);

private:
    bool at_end() const { return pos_ >= data_.size(); }
    std::uint8_t peek() const { return data_[pos_]; }
    void skip_blanks();
    bool parse_header(Header &header, ParseError &error);
    bool parse_keyword(std::string_view &keyword, ParseError &error);
    bool parse_param(Param &param, ParseError &error);
    bool parse_string(Param &param, ParseError &error);
    bool parse_hash(Param &param, ParseError &error);
    bool parse_decimal(Param &param, ParseError &error);
    std::string_view view(std::size_t from, std::size_t to) const;

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool program_start_ = true;
};

// Integer value of a numeric parameter (decimal ones rounded to the nearest
// integer); nullopt with the SCPI error in `error` when it is not numeric
// (-104) or outside [min, max] (-222).
std::optional<std::int64_t> to_integer(const Param &param, std::int64_t min, std::int64_t max, int &error);

// ON/OFF or a number (0 = off); nullopt with the error in `error`.
std::optional<bool> to_boolean(const Param &param, int &error);

}  // namespace sim::scpi
