// The command line as the commands see it after parsing, and the numbers
// they read from it.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using cli::Arguments;
using cli::OptionSpec;

// Each row gives the name, whether the option takes a value, whether it may be given more than
// once, and for numbers the accepted range. The text in a range goes into the error after "a
// number": " of seconds" makes "--wait takes a number of seconds from 0 to 600", while the empty
// text of "jobs" leaves "a number from 1 to 64".
constexpr OptionSpec kSpecs[] = {
    {"serial", true, true},
    {"settings", true, false},
    {"jobs", true, false, cli::NumberRange{1, 64, ""}},
    {"wait", true, false, cli::NumberRange{0, 600, " of seconds"}},
    {"json"},
    {"yes"},
};

// The words start after the program's name, so a case lists options and operands alone.
Arguments Parse(const std::vector<const char *> &words)
{
    return Arguments(words, kSpecs);
}

TEST(ArgumentsTest, ValuesFlagsAndOperands)
{
    // Both spellings of a value are mixed on purpose. A joined value is split at its first '=', so
    // "--settings=x=y.ini" gives "x=y.ini". The "--" itself is dropped from the operands.
    const Arguments arguments =
        Parse({"a", "--serial", "S1", "--serial=S2", "--json", "b", "--settings=x=y.ini", "--", "--yes", "-"});
    ASSERT_EQ(arguments.Error(), "");
    EXPECT_EQ(arguments.Values("serial"), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(arguments.Value("settings"), "x=y.ini");
    EXPECT_TRUE(arguments.Has("json"));
    // After "--" an option's name is an operand.
    EXPECT_FALSE(arguments.Has("yes"));
    EXPECT_FALSE(arguments.Has("jobs"));
    // An option that was not given yields no value at all, which callers can tell from an empty
    // one.
    EXPECT_EQ(arguments.Value("jobs"), std::nullopt);
    EXPECT_EQ(arguments.Operands(), (std::vector<std::string>{"a", "b", "--yes", "-"}));
    EXPECT_FALSE(arguments.Help());
    // 64 and 0 are the ends of the two ranges; both ends are allowed.
    EXPECT_EQ(Parse({"--jobs", "64", "--wait=0"}).Number("jobs"), 64);
    EXPECT_EQ(Parse({"--jobs", "64", "--wait=0"}).Number("wait"), 0);
}

TEST(ArgumentsTest, OneValuePerOccurrence)
{
    // A following word is an operand, not a second serial number.
    const Arguments arguments = Parse({"--serial", "S1", "file", "--serial", "", "--settings", "-odd.ini"});
    ASSERT_EQ(arguments.Error(), "");
    // An empty word still counts as an occurrence and keeps its place in the order; HasEmptyValue
    // is how a command finds it and can refuse it.
    EXPECT_EQ(arguments.Values("serial"), (std::vector<std::string>{"S1", ""}));
    EXPECT_TRUE(arguments.HasEmptyValue("serial"));
    // The word after an option that takes a value is its value, as getopt reads it.
    EXPECT_EQ(arguments.Value("settings"), "-odd.ini");
    EXPECT_EQ(arguments.Operands(), (std::vector<std::string>{"file"}));
}

TEST(ArgumentsTest, HelpAnswersBothSpellings)
{
    // Neither spelling has a row in kSpecs: the parser knows them by itself.
    EXPECT_TRUE(Parse({"-h"}).Help());
    EXPECT_TRUE(Parse({"file", "--help"}).Help());
}

TEST(ArgumentsTest, MistakesAreNamed)
{
    // Two rows mark where a value ends. "-1" after "--wait" is taken as its value and then fails
    // the range, but "-h" after "--serial" is not taken, so the option lacks a value.
    const struct {
        std::vector<const char *> words;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"file", "-x"}, "unknown option '-x'"},
        {{"--seria", "S1"}, "unknown option '--seria'"},
        {{"--SERIAL", "S1"}, "unknown option '--SERIAL'"},
        {{"--settings"}, "option '--settings' needs a value"},
        {{"--json", "--serial"}, "option '--serial' needs a value"},
        {{"--jobs="}, "option '--jobs' needs a value"},
        {{"--json=1"}, "option '--json' takes no value"},
        {{"--settings", "a.ini", "--settings", "b.ini"}, "option '--settings' given more than once"},
        // Whole names only, also where the word has a value.
        {{"--jso=1"}, "unknown option '--jso'"},
        {{"--set", "a.ini"}, "unknown option '--set'"},
        {{"--serial", "-h"}, "option '--serial' needs a value"},
        // Ranges are checked as the words are read.
        {{"--jobs", "0"}, "--jobs takes a number from 1 to 64"},
        {{"--jobs=65"}, "--jobs takes a number from 1 to 64"},
        {{"--wait", "1x"}, "--wait takes a number of seconds from 0 to 600"},
        {{"--wait", "-1"}, "--wait takes a number of seconds from 0 to 600"},
    };
    for (const auto &c : cases) {
        const Arguments arguments = Parse(c.words);
        EXPECT_EQ(arguments.Error(), c.error) << c.words.front();
        // A mistake leaves no operands, even those read before it: "file" stands ahead of "-x" and
        // is still gone.
        EXPECT_TRUE(arguments.Operands().empty()) << c.words.front();
    }
}

TEST(ArgumentsTest, NumbersMeanWhatTheHelpSays)
{
    // One text goes through both readers. "101" shows the range at work, being above 100 as a
    // count but a good address. Addresses end at 32 bits: 4294967295 is the last one and
    // 4294967296 is refused, not wrapped to 0. Hexadecimal is for addresses alone.
    const struct {
        const char *text;
        std::optional<long long> count;        // ParseNumber(text, 0, 100)
        std::optional<std::uint32_t> address;  // ParseAddress(text)
    } cases[] = {
        {"0", 0, 0u},
        {"10", 10, 10u},
        {"010", 10, 10u},  // no octal
        {"100", 100, 100u},
        {"101", std::nullopt, 101u},
        {"0x10", std::nullopt, 16u},
        {"0X1f", std::nullopt, 31u},
        {"0xFFFFFFFF", std::nullopt, 0xFFFFFFFFu},
        {"4294967295", std::nullopt, 0xFFFFFFFFu},
        {"4294967296", std::nullopt, std::nullopt},
        {"0x100000000", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"0x-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"12k", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0b1", std::nullopt, std::nullopt},
        {"x", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        // The quotes in the message make "", " 1" and "1 " visible when a row fails.
        EXPECT_EQ(cli::ParseNumber(c.text, 0, 100), c.count) << '"' << c.text << '"';
        EXPECT_EQ(cli::ParseAddress(c.text), c.address) << '"' << c.text << '"';
    }
}

}  // namespace
