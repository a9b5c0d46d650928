// The parts of the identification that need no instrument: the status test,
// splitting the "*IDN?" reply and the model line.
#include <gtest/gtest.h>

#include <string>

#include "flow/identification.h"

namespace {

TEST(IdentityReply, SplitsIntoFourFields)
{
    struct Case {
        const char *reply;
        std::array<std::string, 4> fields;
    } const cases[] = {
        {"KESTRALE,KX740,SN0042,1.02\n", {"KESTRALE", "KX740", "SN0042", "1.02"}},
        {",KX740,SN0042,1.02\n", {"???", "KX740", "SN0042", "1.02"}},
        {"KESTRALE,,SN0042,1.02\n", {"KESTRALE", "???", "SN0042", "1.02"}},
        {"KESTRALE,KX740,SN0042,\n", {"KESTRALE", "KX740", "SN0042", "???"}},
        {"KESTRALE,KX740,SN0042,,extra\n", {"KESTRALE", "KX740", "SN0042", "???"}},
        {"KESTRALE,KX740,SN0042,1.02,extra\n", {"KESTRALE", "KX740", "SN0042", "1.02"}},
        {"KESTRALE,KX740,SN0042,1.02", {"KESTRALE", "KX740", "SN0042", ""}},  // no line feed
        {"KESTRALE,KX740,SN0042,1.02\r\n", {"KESTRALE", "KX740", "SN0042", "1.02\r"}},
        {"no comma at all\n", {"", "", "", "no comma at all"}},
        {"A,B\n", {"A", "", "", "B"}},
        {",,,\n", {"???", "???", "???", "???"}},
        {"", {"", "", "", ""}},
        {"\n", {"", "", "", "???"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(flow::SplitIdentityReply(c.reply), c.fields) << c.reply;
    }
    // The reply ends at its first zero byte.
    EXPECT_EQ(flow::SplitIdentityReply(std::string_view("A,B,C,D\n\0E,F,G,H\n", 18)),
              (std::array<std::string, 4>{"A", "B", "C", "D"}));
}

TEST(IdentityStatus, OnlyALeadingZeroMeansUpdateMode)
{
    struct Case {
        const char *reply;
        bool updateMode;
    } const cases[] = {
        {"0,\"No error\"\n", true},
        {"+0,\"No error\"\n", true},
        {"  0\n", true},
        {"00", true},
        {"", true},  // no digits read as 0
        {"1,\"Normal mode\"\n", false},
        {"-200,\"Execution error\"\n", false},
        {"01", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(flow::IsUpdateModeStatus(c.reply), c.updateMode) << c.reply;
    }
}

TEST(IdentityModelLine, IsCutToTheCheckRoom)
{
    EXPECT_EQ(flow::ModelLineOf("Model: KX740"), "Model: KX740");
    EXPECT_EQ(flow::ModelLineOf(std::string(300, 'M')).size(), 259u);
    // A zero byte ends the line, as in the buffer it stands for.
    EXPECT_EQ(flow::ModelLineOf(std::string("Model: QX\0junk", 14)), "Model: QX");
    // Never in the middle of a character.
    EXPECT_EQ(flow::ModelLineOf(std::string(258, 'M') + "\xC3\xA9").size(), 258u);
}

}  // namespace
