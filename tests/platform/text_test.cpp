/*
 * Checks the platform text helpers: cutting UTF-8 to a byte limit, copying into fixed buffers,
 * converting to and from UTF-16, trimming, reading a leading integer and filling message patterns.
 * Nearly everything is a table of inputs and expected results, with no state carried from one case
 * to the next. Some literals are split after a byte escape because a following letter such as a or
 * b would be read as another hex digit.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using platform::MessageArgument;

// "é" is two bytes, "€" three, "𝄞" four.
TEST(Text, CutUtf8KeepsWholeCharacters)
{
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts bytes. For two euro signs, limits 5 and 4 fall inside the second one, so
    // the cut moves back to byte 3.
    const std::vector<Case> cases = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC"},
        {"x\xF0\x9D\x84\x9Ey", 4, "x"},
        {"x\xF0\x9D\x84\x9Ey", 5, "x\xF0\x9D\x84\x9E"},
        // Bytes that form no character are cut where the limit falls.
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
        {"a\xFF\xFE", 2, "a\xFF"},
        // A broken sequence ends before the cut: keep its bytes.
        {"\xE2\x82"
         "ab",
         3,
         "\xE2\x82"
         "a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::CutUtf8(c.text, c.max), c.expected) << "max " << c.max;
    }
}

TEST(Text, CopyTruncatedFitsTheBufferWithItsZero)
{
    // The question marks show which bytes a call left alone. Four bytes hold three chars of text
    // and the zero.
    std::array<char, 4> buffer{'?', '?', '?', '?'};
    EXPECT_EQ(platform::CopyTruncated(buffer, "abcdef"), 3U);
    EXPECT_STREQ(buffer.data(), "abc");

    buffer.fill('?');
    // Three bytes of room would take in the first byte of the euro sign, so the copy stops after
    // "ab".
    EXPECT_EQ(platform::CopyTruncated(buffer, "ab\xE2\x82\xAC"), 2U);
    EXPECT_STREQ(buffer.data(), "ab");

    buffer.fill('?');
    // Room for the zero only: nothing is copied, and the byte behind the span stays as it was.
    EXPECT_EQ(platform::CopyTruncated(std::span<char>(buffer.data(), 1), "abc"), 0U);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '?');

    // An empty span has no room even for the zero; buffer[0] still holds the one from the call
    // before.
    EXPECT_EQ(platform::CopyTruncated(std::span<char>(buffer.data(), 0), "abc"), 0U);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(Text, Utf16Conversions)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // These convert both ways without loss. U+1D11E lies above U+FFFF, so it takes two UTF-16
    // units.
    const std::vector<Case> valid = {
        {"", u""},
        {"KX740", u"KX740"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
        {"\xF0\x9D\x84\x9E", u"\U0001D11E"},
        {"\xE6\x9B\xB4\xE6\x96\xB0", u"\u66F4\u65B0"},
    };
    for (const Case &c : valid) {
        EXPECT_EQ(platform::ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(platform::ToUtf8(c.utf16), c.utf8) << c.utf8;
    }

    // Tested in one direction only, as U+FFFD cannot give the original bytes back. A sequence that
    // starts well but breaks off gives one mark, so E2 82 yields one. Bytes that can never form a
    // character are marked singly: C0 AF yields two, F4 90 80 80 four.
    const std::vector<Case> invalid = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // cut short at the end
        {"\xE2\x82"
         "x",
         u"\uFFFDx"},
        {"\xF0\x9D\x84", u"\uFFFD"},
    };
    for (const Case &c : invalid) {
        EXPECT_EQ(platform::ToUtf16(c.utf8), c.utf16);
    }

    // Half a surrogate pair is no character, so it becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
    EXPECT_EQ(platform::ToUtf8(u"a" + std::u16string(1, char16_t{0xDC00}) + u"b"), "a\xEF\xBF\xBD"
                                                                                   "b");
}

TEST(Text, TrimAndParseLeadingDecimal)
{
    EXPECT_EQ(platform::Trim(" \t value \r\n"), "value");
    EXPECT_EQ(platform::Trim("   "), "");
    EXPECT_EQ(platform::Trim("a b"), "a b");

    struct Case {
        std::string text;
        std::int32_t expected;
    };
    // Reading skips blanks, takes one sign and stops at the first char that is no digit, so 0x10
    // gives 0. Numbers out of range stick to the nearest limit: 2147483648 gives 2147483647. The
    // lowest value is written as a subtraction because 2147483648 does not fit an int.
    const std::vector<Case> cases = {
        {"200", 200},
        {"0200", 200},
        {"200abc", 200},
        {"2.00", 2},
        {"  -113,\"Error\"", -113},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1},
        {"99999999999999999999", 2147483647},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::ParseLeadingDecimal(c.text), c.expected) << c.text;
    }
}

TEST(Text, FormatMessageFillsPlaceholdersInOrder)
{
    struct Case {
        std::string pattern;
        std::vector<MessageArgument> args;
        std::string expected;
    };
    // Arguments are used in order, and their own type decides how they print, so %d given a text
    // prints the text. A placeholder without an argument becomes empty, and a surplus argument is
    // ignored. %% gives one percent sign, while %x and a lone % stay as they are.
    const std::vector<Case> cases = {
        {"comd=%s ret=%d", {std::string_view("*CLS"), std::int32_t{-5}}, "comd=*CLS ret=-5"},
        {"%s:%s errno=%d",
         {std::string_view("Open error."), std::string_view("/x"), std::int32_t{2}},
         "Open error.:/x errno=2"},
        {"100%% done %d", {std::int32_t{1}}, "100% done 1"},
        {"missing %s and %d.", {}, "missing  and ."},
        {"extra %d", {std::int32_t{1}, std::int32_t{2}}, "extra 1"},
        {"other %x %", {std::int32_t{1}}, "other %x %"},
        {"swapped %d %s", {std::string_view("t"), std::int32_t{-2147483647 - 1}}, "swapped t -2147483648"},
        {"", {std::int32_t{1}}, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::FormatMessage(c.pattern, c.args), c.expected) << c.pattern;
    }
}

}  // namespace
