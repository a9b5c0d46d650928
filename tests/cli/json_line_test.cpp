// The command line's JSON strings read back by a strict JSON reader: every
// byte sequence gives a valid string, and valid text comes back unchanged.
#include "cli/json_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Runs the text that cli::JsonString and cli::JsonLine produce through nlohmann::json, which
// rejects bad escapes, raw control characters and invalid UTF-8. The first test compares what the
// parser decodes with the expected bytes, so the spelling of an escape is left free. The second
// builds one object by chained calls and looks its values up by key.
struct Case {
    const char *name;
    std::string raw;
    std::string decoded;  // what a JSON reader must get back
};

TEST(JsonLine, EveryTextBecomesAValidString)
{
    // U+FFFD in UTF-8. The table expects one for each rejected byte, not one for each broken
    // sequence: E2 82 cut at the end gives two, F4 90 80 80 gives four.
    const std::string replacement = "\xEF\xBF\xBD";
    // The zero byte is added as a string of its own, because a std::string made from a plain
    // literal ends at the first zero.
    const Case cases[] = {
        {"plain", "Update has failed.", "Update has failed."},
        {"quote and backslash", R"(a "b" c:\d)", R"(a "b" c:\d)"},
        {"line ends and tab", "one\ntwo\r\tthree", "one\ntwo\r\tthree"},
        {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "x",
         std::string("\x01\x1f\x7f", 3) + std::string(1, '\0') + "x"},
        {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA7",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA7"},
        {"lone continuation byte", "a\x80z", "a" + replacement + "z"},
        {"byte that never starts a character", "\xFF", replacement},
        {"cut sequence at the end", "ab\xE2\x82", "ab" + replacement + replacement},
        {"overlong form", "\xC0\xAF", replacement + replacement},
        {"overlong three bytes", "\xE0\x80\xAF", replacement + replacement + replacement},
        {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
    };
    for (const Case &c : cases) {
        const std::string literal = cli::JsonString(c.raw);
        // With false as the last argument a syntax error gives a discarded value instead of an
        // exception, so the assertion below can name the case and show the literal.
        const auto parsed = nlohmann::json::parse(literal, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << literal;
        ASSERT_TRUE(parsed.is_string()) << c.name;
        EXPECT_EQ(parsed.get<std::string>(), c.decoded) << c.name;
    }
}

TEST(JsonLine, ObjectWithEveryKindOfValue)
{
    const std::string text = cli::JsonLine()
                                 .Add("event", "result")
                                 .Add("code", static_cast<std::int64_t>(-17))
                                 .Add("fraction", 0.25)
                                 .Add("infinite", std::numeric_limits<double>::infinity())
                                 .Add("ok", false)
                                 .AddRaw("list", "[1,2]")
                                 .Text();
    // JSON has no number for infinity. The parse shows that the object stays valid with such a
    // value in it; what stands in its place is not pinned down.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << text;
    EXPECT_EQ(parsed.at("event").get<std::string>(), "result");
    EXPECT_EQ(parsed.at("code").get<int>(), -17);
    EXPECT_EQ(parsed.at("fraction").get<double>(), 0.25);
    EXPECT_FALSE(parsed.at("ok").get<bool>());
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
