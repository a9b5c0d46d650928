#include "cli/arguments.h"

#include <algorithm>
#include <charconv>

namespace cli {

namespace {

const OptionSpec kHelp{"help", false, false};

const OptionSpec *Find(std::span<const OptionSpec> specs, std::string_view name)
{
    if (name == "help") {
        return &kHelp;
    }
    for (const OptionSpec &spec : specs) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace

Arguments::Arguments(std::span<const char *const> args, std::span<const OptionSpec> specs)
{
    bool options_over = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (options_over || word == "-" || !word.starts_with('-')) {
            m_operands.emplace_back(word);
            continue;
        }
        if (word == "--") {
            options_over = true;
            continue;
        }
        if (word == "-h") {
            m_values["help"].emplace_back();
            continue;
        }
        if (!word.starts_with("--")) {
            m_error = "unknown option '" + std::string(word) + "'";
            return;
        }
        std::string_view name = word.substr(2);
        std::optional<std::string_view> inline_value;
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionSpec *spec = Find(specs, name);
        if (spec == nullptr) {
            m_error = "unknown option '--" + std::string(name) + "'";
            return;
        }
        std::string value;
        if (spec->takesValue) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                m_error = "option '--" + std::string(name) + "' needs a value";
                return;
            }
        } else if (inline_value) {
            m_error = "option '--" + std::string(name) + "' takes no value";
            return;
        }
        auto &values = m_values[std::string(name)];
        if (!values.empty() && !spec->repeatable && spec->takesValue) {
            m_error = "option '--" + std::string(name) + "' given more than once";
            return;
        }
        values.push_back(std::move(value));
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
    const auto &values = Values(name);
    return std::any_of(values.begin(), values.end(), [](const std::string &value) { return value.empty(); });
}

std::optional<long long> ParseNumber(std::string_view text, long long low, long long high)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cli
