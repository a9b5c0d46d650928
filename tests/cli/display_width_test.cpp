// Terminal columns of UTF-8 text, whatever locale the program runs in (the
// test runs in the "C" locale).
#include <gtest/gtest.h>

#include <string>

#include "cli/display_width.h"
#include "cli/text_table.h"

namespace {

TEST(DisplayWidth, CountsColumnsNotBytesOrCharacters)
{
    const struct {
        std::string text;
        std::size_t columns;
    } cases[] = {
        {"", 0},
        {"KX7400112", 9},
        {"\xC3\xA9", 1},                  // é, one character of two bytes
        {"e\xCC\x81", 1},                 // e and a combining acute accent
        {"\xE6\xBC\xA2\xE5\xAD\x97", 4},  // two wide ideographs
        {"\xF0\x9F\x98\x80", 2},          // an emoji
        {"a\xE2\x80\x8B"
         "b",
         2},                  // a zero-width space between
        {"\xFF\xFE", 2},      // bytes that are no UTF-8
        {"\xE6\xBC", 2},      // a sequence cut short
        {"\xED\xA0\x80", 3},  // an encoded surrogate
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::DisplayWidth(c.text), c.columns) << testing::PrintToString(c.text);
    }
}

TEST(DisplayWidth, CutsBetweenWholeCharactersWithinTheColumns)
{
    const struct {
        std::string text;
        std::size_t columns;
        std::string kept;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 5, "abc"},
        {"\xE6\xBC\xA2\xE5\xAD\x97", 3, "\xE6\xBC\xA2"},  // the second ideograph does not fit
        {"e\xCC\x81x", 1, "e\xCC\x81"},                   // the accent stays with its letter
        {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
        {"\xFF"
         "abc",
         2,
         "\xFF"
         "a"},
        {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::CutToWidth(c.text, c.columns), c.kept) << testing::PrintToString(c.text) << " " << c.columns;
    }
}

TEST(TextTable, AlignsWideAndCombiningTextByColumns)
{
    cli::TextTable table({"SERIAL", "RESULT"});
    table.AddRow({"\xE6\xBC\xA2\xE5\xAD\x97", "ok"});
    table.AddRow({"Cafe\xCC\x81", "failed"});
    EXPECT_EQ(table.Text(), "SERIAL  RESULT\n"
                            "\xE6\xBC\xA2\xE5\xAD\x97    ok\n"
                            "Cafe\xCC\x81    failed\n");
}

}  // namespace
