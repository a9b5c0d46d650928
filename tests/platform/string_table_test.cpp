/*
 * Checks that pf_load_string finds a text by its number in an unsorted table, takes the first of
 * equal numbers, and gives null when nothing matches.
 */
#include "platform/string_table.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

const pf_string_entry kTable[] = {
    {3002, "Download file: Open error."},
    {138, "There is no initialization file."},
    {3002, "second entry with the same number"},
};

TEST(StringTable, LooksUpByNumberInAnyOrder)
{
    EXPECT_STREQ(pf_load_string(kTable, std::size(kTable), 138), "There is no initialization file.");
    EXPECT_STREQ(pf_load_string(kTable, std::size(kTable), 3002), "Download file: Open error.");
}

TEST(StringTable, MissingNumberOrTableGivesNull)
{
    EXPECT_EQ(pf_load_string(kTable, std::size(kTable), 137), nullptr);
    // The count limits the search: only entry 3002 is looked at, so 138 is not found.
    EXPECT_EQ(pf_load_string(kTable, 1, 138), nullptr);
    EXPECT_EQ(pf_load_string(nullptr, 3, 138), nullptr);
}

}  // namespace
