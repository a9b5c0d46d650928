#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

namespace cli {

namespace {

std::string Quoted(std::string_view word)
{
    return "'" + std::string(word) + "'";
}

// The parser's own texts for a missing value ("--jobs: 1 required TEXT
// missing") and a value given to a flag, in the words of our other errors.
std::string Explain(const CLI::ParseError &error)
{
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
        if (const std::size_t colon = text.find(": ");
            colon != std::string::npos && text.starts_with("--") && text.ends_with(" missing")) {
            return "option " + Quoted(text.substr(0, colon)) + " needs a value";
        }
        if (const std::size_t end = text.find(" was given a disallowed flag override"); end != std::string::npos) {
            return "option " + Quoted("--" + text.substr(0, end)) + " takes no value";
        }
    }
    return text;
}

// Digits only, in the base given, into an unsigned 64-bit number.
std::optional<std::uint64_t> Digits(std::string_view digits, int base)
{
    std::uint64_t value = 0;
    const char *end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Arguments::Arguments(std::span<const char *const> args, std::span<const OptionSpec> specs)
{
    CLI::App app;
    app.set_help_flag();
    // Unknown options are collected, not thrown, so that the error names them.
    app.allow_extras();
    struct Known {
        std::string name;
        CLI::Option *option = nullptr;
        bool takesValue = false;
        bool repeatable = false;
        std::vector<std::string> values;  // for an option that takes a value
    };
    std::vector<std::unique_ptr<Known>> known;
    const auto add = [&](std::string_view name, bool takesValue, bool repeatable) {
        auto &entry = *known.emplace_back(std::make_unique<Known>());
        entry.name = name;
        entry.takesValue = takesValue;
        entry.repeatable = repeatable;
        const std::string flag = "--" + entry.name;
        if (takesValue) {
            // One value per occurrence: "--serial A B" is a serial and an operand.
            entry.option = app.add_option(flag, entry.values)
                               ->expected(1)
                               ->allow_extra_args(false)
                               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            entry.option = app.add_flag(name == "help" ? "-h,--help" : flag)->disable_flag_override();
        }
    };
    add("help", false, false);
    for (const OptionSpec &spec : specs) {
        add(spec.name, spec.takesValue, spec.repeatable);
    }
    app.add_option("operands", m_operands);

    // The parser takes the words last first.
    std::vector<std::string> words(args.rbegin(), args.rend());
    try {
        app.parse(words);
    } catch (const CLI::ParseError &error) {
        m_error = Explain(error);
        m_operands.clear();
        return;
    }
    // The parser leaves the "--" that ended the options among the extras.
    for (const std::string &extra : app.remaining()) {
        if (extra != "--") {
            m_error = "unknown option " + Quoted(extra);
            m_operands.clear();
            return;
        }
    }
    for (auto &entry : known) {
        if (entry->option->count() == 0) {
            continue;
        }
        if (!entry->takesValue) {
            m_values[entry->name].resize(entry->option->count());
        } else if (entry->values.size() > 1 && !entry->repeatable) {
            m_error = "option " + Quoted("--" + entry->name) + " given more than once";
            m_values.clear();
            m_operands.clear();
            return;
        } else {
            m_values[entry->name] = std::move(entry->values);
        }
    }
}

std::optional<std::string> Arguments::Value(std::string_view name) const
{
    const auto found = m_values.find(name);
    if (found == m_values.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second.back();
}

const std::vector<std::string> &Arguments::Values(std::string_view name) const
{
    static const std::vector<std::string> none;
    const auto found = m_values.find(name);
    return found == m_values.end() ? none : found->second;
}

bool Arguments::HasEmptyValue(std::string_view name) const
{
    const auto &given = Values(name);
    return std::any_of(given.begin(), given.end(), [](const std::string &value) { return value.empty(); });
}

std::optional<long long> ParseNumber(std::string_view text, long long low, long long high)
{
    const auto value = Digits(text, 10);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return std::nullopt;
    }
    const auto number = static_cast<long long>(*value);
    if (number < low || number > high) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::uint32_t> ParseAddress(std::string_view text)
{
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const auto value = hex ? Digits(text.substr(2), 16) : Digits(text, 10);
    if (!value || *value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace cli
