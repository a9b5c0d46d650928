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

struct OptionSpec {
    std::string_view name;  // without the leading "--"
    bool takesValue = false;
    bool repeatable = false;
};

class Arguments {
public:
    // Parses args (the words after the command's name) against specs; "-h" and
    // "--help" are always known. On a mistake Error() says what is wrong.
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
