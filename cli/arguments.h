// The command line of one command: long options ("--name value",
// "--name=value"), flags, and the remaining operands; "--" ends the options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The whole numbers an option takes: a value outside is refused as "--jobs
// takes a number from 1 to 64" (unit " of seconds" after "number").
struct NumberRange {
    long long low = 0;
    long long high = 0;
    std::string_view unit;
};

struct OptionSpec {
    constexpr OptionSpec(std::string_view name_, bool takesValue_ = false, bool repeatable_ = false,
                         std::optional<NumberRange> number_ = std::nullopt)
        : name(name_), takesValue(takesValue_), repeatable(repeatable_), number(number_)
    {
    }
    std::string_view name;  // without the leading "--"
    bool takesValue = false;
    bool repeatable = false;
    std::optional<NumberRange> number;  // checked when the words are read
};

class Arguments {
public:
    // Parses args (the words after the command's name) against specs
    // (getopt_long, whole names only); "-h" and "--help" are always known.
    // On a mistake Error() says what is wrong, in our words.
    Arguments(std::span<const char *const> args, std::span<const OptionSpec> specs);

    const std::string &Error() const { return m_error; }
    bool Has(std::string_view name) const { return m_values.contains(name); }
    // The last value given for the option.
    std::optional<std::string> Value(std::string_view name) const;
    const std::vector<std::string> &Values(std::string_view name) const;
    const std::vector<std::string> &Operands() const { return m_operands; }
    // Whether the option was given an empty value ("--serial ''").
    bool HasEmptyValue(std::string_view name) const;
    bool Help() const { return Has("help"); }
    // The value of an option with a NumberRange, checked.
    std::optional<long long> Number(std::string_view name) const;

private:
    std::map<std::string, std::vector<std::string>, std::less<>> m_values;
    std::vector<std::string> m_operands;
    std::string m_error;
};

// A whole decimal number in [low, high]; no sign, no spaces.
std::optional<long long> ParseNumber(std::string_view text, long long low, long long high);

// A flash address or size: decimal, or hexadecimal after "0x"; a leading zero
// is no octal ("010" is ten). 32 bits.
std::optional<std::uint32_t> ParseAddress(std::string_view text);

}  // namespace cli
