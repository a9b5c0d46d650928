// What the command line shows on a terminal of text it did not write itself.
#include <gtest/gtest.h>

#include <string>

#include "cli/terminal_text.h"

namespace {

TEST(TerminalText, ControlsAndInvalidBytesAreEscapedAndTheRestKept)
{
    struct Case {
        std::string text;
        std::string shown;
    } const cases[] = {
        {"SN0042", "SN0042"},
        {"C:\\path\\file", "C:\\path\\file"},  // backslashes stay
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC"},  // valid UTF-8 stays
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {std::string("cut\0here", 8), "cut\\x00here"},
        {"bell\x07 del\x7F", "bell\\x07 del\\x7F"},
        {"c1 \xC2\x9B"
         "2J",
         "c1 \\u009B2J"},                     // CSI as one character
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},     // U+00A0 is printable
        {"bad \xFF\xC3", "bad \\xFF\\xC3"},   // invalid and cut sequences
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate is not UTF-8
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cli::TerminalText(c.text), c.shown) << c.shown;
    }
}

TEST(TerminalText, CsvKeepsItsRowsAndEscapesWhatTheFieldsHold)
{
    struct Case {
        std::string csv;
        std::string shown;
    } const cases[] = {
        {"a,b\r\n1,2\r\n", "a,b\r\n1,2\r\n"},
        {"id,path\r\n1,\"two\r\nlines\"\r\n", "id,path\r\n1,\"two\\r\\nlines\"\r\n"},
        {"1,\"say \"\"hi\"\"\nthere\"\r\n", "1,\"say \"\"hi\"\"\\nthere\"\r\n"},  // doubled quotes
        {"1,\x1b[31mred\x07\r\n", "1,\\x1B[31mred\\x07\r\n"},
        {"1,\"\xC2\x9B"
         "2J\"",
         "1,\"\\u009B2J\""},               // no final row end
        {"1,a\n2,b\n", "1,a\r\n2,b\r\n"},  // bare line feeds end rows too
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cli::TerminalCsv(c.csv), c.shown) << c.shown;
    }
}

}  // namespace
