/*
 * Turns a command's words into option values and operands with getopt_long, then answers questions
 * about them. The constructor does the whole job: it builds the option table from the specs, scans
 * the words, then checks repeats and number ranges; the accessors only look up what it stored. A
 * mistake leaves the error text set and the values and operands empty, so look at Error() first.
 * The scan uses getopt's process-wide globals, so two parses must not run at the same time.
 */
#include "cli/arguments.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace cli {

namespace {

std::string Quoted(std::string_view word)
{
    return "'" + std::string(word) + "'";
}

// Digits only, in the base given, into an unsigned 64-bit number.
std::optional<std::uint64_t> Digits(std::string_view digits, int base)
{
    std::uint64_t value = 0;
    const char *end = digits.data() + digits.size();
    // from_chars accepts no sign or space for an unsigned type and stops at the first foreign
    // character: "12x" yields 12 with stop before the "x", which the comparison with end refuses.
    // A number past 64 bits comes back as an error.
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// getopt_long's answer for a word that is no option: returned in order ("-"
// leading the short options), so that POSIXLY_CORRECT changes nothing.
constexpr int kOperand = 1;
// Long options answer with their index past this.
constexpr int kFirstLong = 0x100;

}  // namespace

Arguments::Arguments(std::span<const char *const> args, std::span<const OptionSpec> specs)
{
    std::vector<OptionSpec> known(specs.begin(), specs.end());
    // Help takes index 0, so the caller's first spec has index 1; known, names and table share
    // this numbering.
    known.insert(known.begin(), OptionSpec{"help"});
    std::vector<std::string> names;
    // The table keeps pointers into these strings. Without the reserve, growth could move them and
    // leave the pointers dangling.
    names.reserve(known.size());
    std::vector<option> table;
    for (std::size_t i = 0; i < known.size(); ++i) {
        names.emplace_back(known[i].name);
        table.push_back({names.back().c_str(), known[i].takesValue ? required_argument : no_argument, nullptr,
                         kFirstLong + static_cast<int>(i)});
    }
    table.push_back({nullptr, 0, nullptr, 0});

    // getopt_long skips the first word as the program's name. The copies also give it the writable
    // char pointers it asks for.
    std::vector<std::string> words{"tidewell-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // The first mistake of a value (missing, or given to a flag) is told
    // before an unknown option, as it ends the reading there.
    std::string unknown;
    const auto fail = [this](std::string error) {
        m_error = std::move(error);
        m_values.clear();
        m_operands.clear();
    };
    opterr = 0;
    optind = 0;  // a new scan: getopt keeps its place in globals
    // The name in an option word: "--serial=S1" names "serial".
    const auto nameIn = [](std::string_view word) {
        word.remove_prefix(std::min<std::size_t>(2, word.size()));
        return word.substr(0, word.find('='));
    };
    // The ":" makes a missing value come back as ':', apart from the '?' of an unknown option or
    // an unwanted value.
    for (int code = 0; (code = getopt_long(argc, argv.data(), "-:h", table.data(), nullptr)) != -1;) {
        if (code == kOperand) {
            m_operands.emplace_back(optarg);
            continue;
        }
        if (code == 'h') {
            m_values["help"].emplace_back();
            continue;
        }
        // The option word: before its value when the value is a word of its own.
        const bool valueWord = code >= kFirstLong && optarg != nullptr && optarg == argv[optind - 1];
        // The comparison above is of pointers: for "--serial S1" optarg is the start of the last
        // word read, so the option is two back; for "--serial=S1" it points inside the word, which
        // is one back.
        const std::string_view word = argv[optind - (valueWord ? 2 : 1)];
        const bool longOption = code >= kFirstLong || ((code == '?' || code == ':') && optopt >= kFirstLong);
        // Meaningless unless longOption is true; the test below looks at that first and so never
        // uses a bad index.
        const std::size_t index = static_cast<std::size_t>((code >= kFirstLong ? code : optopt) - kFirstLong);
        // getopt_long also takes an abbreviation; the names here are whole.
        if (!longOption || nameIn(word) != known[index].name) {
            // Only the first unknown option is kept. "--nope=1" is reported as "--nope", a short
            // one by its letter from optopt.
            if (unknown.empty()) {
                unknown = code == '?' && optopt > 0 && optopt < kFirstLong
                              ? "-" + std::string(1, static_cast<char>(optopt))
                              : std::string(word.substr(0, word.find('=')));
            }
            continue;
        }
        const std::string option = "--" + names[index];
        if (code == ':') {
            fail("option " + Quoted(option) + " needs a value");
            return;
        }
        if (code == '?') {
            fail("option " + Quoted(option) + " takes no value");
            return;
        }
        if (!known[index].takesValue) {
            // A flag stores an empty text per use, which is what lets Has() find it.
            m_values[names[index]].emplace_back();
            continue;
        }
        // A value is never the next option, nor empty after "=".
        const std::string_view value = optarg;
        // getopt_long would take "--json" as the value in "--serial --json". An empty word of its
        // own passes here and is left to HasEmptyValue(), while "--serial=" is refused.
        if (valueWord ? value.starts_with("--") || value == "-h" : value.empty()) {
            fail("option " + Quoted(option) + " needs a value");
            return;
        }
        m_values[names[index]].emplace_back(value);
    }
    // What follows "--" is operands.
    for (int i = optind; i < argc; ++i) {
        m_operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    if (!unknown.empty()) {
        fail("unknown option " + Quoted(unknown));
        return;
    }
    for (const OptionSpec &spec : known) {
        const auto found = m_values.find(spec.name);
        if (found == m_values.end() || !spec.takesValue) {
            continue;
        }
        if (found->second.size() > 1 && !spec.repeatable) {
            fail("option " + Quoted("--" + std::string(spec.name)) + " given more than once");
            return;
        }
        if (spec.number && !ParseNumber(found->second.back(), spec.number->low, spec.number->high)) {
            fail("--" + std::string(spec.name) + " takes a number" + std::string(spec.number->unit) + " from " +
                 std::to_string(spec.number->low) + " to " + std::to_string(spec.number->high));
            return;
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

std::optional<long long> Arguments::Number(std::string_view name) const
{
    const auto value = Value(name);
    // The range was checked in the constructor, so the widest limits serve here merely to convert.
    return value ? ParseNumber(*value, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())
                 : std::nullopt;
}

const std::vector<std::string> &Arguments::Values(std::string_view name) const
{
    // Gives an absent option something to refer to that outlives the call.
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
    // Checked before the cast, which could not hold a larger value. As no sign is read, a low
    // below 0 admits nothing more than 0 does.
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
    // "0x" alone leaves no digits and is refused; "0x10" is 16 and "10" is ten.
    const auto value = hex ? Digits(text.substr(2), 16) : Digits(text, 10);
    if (!value || *value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace cli
