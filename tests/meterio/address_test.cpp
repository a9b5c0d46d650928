/*
 * Table-driven checks of the address helpers: which serial numbers are accepted, how
 * transport:serial text splits, and how text is copied into a fixed buffer. A colon or slash is
 * refused in a serial on its own and again inside a whole address.
 */
#include "meterio/address.h"

#include <gtest/gtest.h>

#include <string>

namespace meterio {
namespace {

TEST(Address, SerialNumberRules) {
    // The longest serial passes and the same text plus one character fails, which pins the limit
    // from both sides.
    const std::string longest(MIO_SERIAL_MAX, 'A');
    const struct {
        std::string serial;
        bool valid;
    } cases[] = {
        {"AB12", true},         {"sn-0001_x.y", true}, {longest, true}, {"", false},
        {longest + "A", false}, {"has blank", false},  {"a/b", false},  {"a\\b", false},
        {"usb:AB12", false},    {"tab\t", false},      {"\x7f", false}, {"caf\xc3\xa9", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(is_valid_serial(c.serial), c.valid) << c.serial;
    }
}

TEST(Address, ParsesTransportAndSerial) {
    const struct {
        std::string text;
        MioError result;
        std::string transport;
        std::string serial;
    } cases[] = {
        {"sim:AB12", MIO_OK, "sim", "AB12"},    {"usbtmc:AB12", MIO_OK, "usbtmc", "AB12"},
        {"usb:AB12", MIO_OK, "usb", "AB12"},    {"AB12", MIO_ERR_ADDRESS, "", ""},
        {"usb:", MIO_ERR_ADDRESS, "", ""},      {"tcp:AB12", MIO_ERR_ADDRESS, "", ""},
        {"usb:AB:12", MIO_ERR_ADDRESS, "", ""}, {"usb:../x", MIO_ERR_ADDRESS, "", ""},
        {"", MIO_ERR_ADDRESS, "", ""},
    };
    for (const auto &c : cases) {
        Address address;
        EXPECT_EQ(parse_address(c.text, address), c.result) << c.text;
        if (c.result == MIO_OK) {
            EXPECT_EQ(address.transport, c.transport);
            EXPECT_EQ(address.serial, c.serial);
        }
    }
}

TEST(Address, CopyTextRefusesToCut) {
    // Filling with x means the terminator must come from copy_text: "abcd" needs exactly 5 bytes,
    // while "abcde" needs 6 and leaves an empty string.
    char out[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(copy_text("abcd", out, 5), MIO_OK);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(copy_text("abcde", out, 5), MIO_ERR_BUFFER);
    EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace meterio
