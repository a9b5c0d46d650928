// Resource names: what is read from a name a user types, and which listed
// instrument it picks.
#include "cli/resource_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using cli::ResourceKind;
using cli::ResourceName;

// Checks the three steps a resource name goes through: ParseResourceName reads typed text,
// FormatResourceName writes a listed name, and Denotes decides whether a typed name means a listed
// instrument. Usb and Sim build the expected values, with an empty interface standing for a name
// that gives none. Parsed names are compared field by field with Same, while matching and the
// round trip use the looser Denotes. Each parse gets a fresh problem string, which has to hold a
// reason whenever no name comes back.
ResourceName Usb(std::uint16_t vendor, std::uint16_t product, std::string serial,
                 std::optional<unsigned> interface = std::nullopt, unsigned board = 0)
{
    return {ResourceKind::Usb, board, vendor, product, std::move(serial), interface};
}

// A SIM name has no ids and no interface. They are set to 0 and empty here so that Same also
// checks that the parser leaves them so.
ResourceName Sim(std::string serial, unsigned board = 0)
{
    return {ResourceKind::Sim, board, 0, 0, std::move(serial), std::nullopt};
}

// Stricter than cli::Denotes: an empty interface and an interface of 0 are different here, which
// is how the tests see whether the number was typed.
bool Same(const ResourceName &a, const ResourceName &b)
{
    return a.kind == b.kind && a.board == b.board && a.vendor == b.vendor && a.product == b.product &&
           a.serial == b.serial && a.interface == b.interface;
}

TEST(ResourceNameTest, ValidNamesAreRead)
{
    // Keywords, the 0x prefix and hex digits are read in either case, and 0x104 equals 0x0104. In
    // the row with INSTR twice only the last one is the suffix; the first is the serial number.
    const struct {
        const char *text;
        ResourceName expected;
    } cases[] = {
        {"USB0::0x1D6B::0x0104::KX7400112::INSTR", Usb(0x1d6b, 0x0104, "KX7400112")},
        {"usb0::0x1d6b::0x0104::KX7400112::instr", Usb(0x1d6b, 0x0104, "KX7400112")},
        {"USB::0X1d6B::0x104::KX7400112", Usb(0x1d6b, 0x0104, "KX7400112")},  // board, INSTR left out
        {"USB0::0x1D6B::0x0104::KX7400112::0::INSTR", Usb(0x1d6b, 0x0104, "KX7400112", 0)},
        {"USB0::0x1D6B::0x0104::KX7400112::3::INSTR", Usb(0x1d6b, 0x0104, "KX7400112", 3)},
        {"USB2::0x1::0xFFFF::A-1_b.c::INSTR", Usb(0x0001, 0xffff, "A-1_b.c", std::nullopt, 2)},
        {"USB0::0x1D6B::0x0104::INSTR::INSTR", Usb(0x1d6b, 0x0104, "INSTR")},
        {"SIM0::LIST01::INSTR", Sim("LIST01")},
        {"sim::LIST01", Sim("LIST01")},
    };
    for (const auto &c : cases) {
        std::string problem;
        const auto name = cli::ParseResourceName(c.text, problem);
        // Stops the test before an empty optional is dereferenced below, and prints the parser's
        // reason.
        ASSERT_TRUE(name.has_value()) << c.text << ": " << problem;
        EXPECT_TRUE(Same(*name, c.expected)) << c.text << " read as " << cli::FormatResourceName(*name);
    }
}

TEST(ResourceNameTest, MalformedNamesSayWhy)
{
    // Several rows sit just past a limit: 0x1D6BA needs 17 bits, and 256 is one more than a byte
    // holds. In the row without a serial number, the single INSTR counts as the suffix and so
    // leaves that field missing.
    const char *cases[] = {
        "",
        "::",
        "GPIB0::12::INSTR",
        "USBX::0x1D6B::0x0104::SN::INSTR",   // board is no number
        "USB0::1D6B::0x0104::SN::INSTR",     // no 0x
        "USB0::0x1D6B::260::SN::INSTR",      // decimal id
        "USB0::0x::0x0104::SN::INSTR",       // no digits
        "USB0::0x1D6BA::0x0104::SN::INSTR",  // more than 16 bits
        "USB0::0x1D6B::0x01G4::SN::INSTR",   // not hexadecimal
        "USB0::0x-1::0x0104::SN::INSTR",
        "USB0::0x1D6B::0x0104::INSTR",           // no serial number
        "USB0::0x1D6B::0x0104::::INSTR",         // empty serial number
        "USB0::0x1D6B::0x0104::S N::INSTR",      // blank
        "USB0::0x1D6B::0x0104::SN::256::INSTR",  // interface beyond a byte
        "USB0::0x1D6B::0x0104::SN::x::INSTR",
        "USB0::0x1D6B::0x0104::SN::0::1::INSTR",  // one field too many
        "USB0::0x1D6B::0x0104::SN::RAW",          // not an instrument resource
        " USB0::0x1D6B::0x0104::SN::INSTR",
        "SIM0::INSTR",
        "SIM0::A::B::INSTR",
    };
    for (const char *text : cases) {
        std::string problem;
        EXPECT_FALSE(cli::ParseResourceName(text, problem).has_value()) << "'" << text << "'";
        EXPECT_FALSE(problem.empty()) << "'" << text << "'";
    }
}

TEST(ResourceNameTest, ListedNamesReadBackAsTheyWereMade)
{
    // The interface number appears only when it is not the default 0.
    const struct {
        ResourceName name;
        const char *text;
    } cases[] = {
        {Usb(0x1d6b, 0x0104, "KX7400112"), "USB0::0x1D6B::0x0104::KX7400112::INSTR"},
        {Usb(0x1d6b, 0x0104, "KX7400112", 0), "USB0::0x1D6B::0x0104::KX7400112::INSTR"},
        {Usb(0x0a, 0xb, "S", 2), "USB0::0x000A::0x000B::S::2::INSTR"},
        {Sim("LIST01"), "SIM0::LIST01::INSTR"},
    };
    for (const auto &c : cases) {
        // Ids are written as four upper-case hex digits, so 0x0a becomes 0x000A, and a board of 0
        // is still written out.
        EXPECT_EQ(cli::FormatResourceName(c.name), c.text);
        std::string problem;
        const auto back = cli::ParseResourceName(c.text, problem);
        ASSERT_TRUE(back.has_value()) << problem;
        // Denotes and not Same, because the second row cannot come back identical: its interface 0
        // is dropped from the text, so the parsed name has an empty interface.
        EXPECT_TRUE(cli::Denotes(*back, c.name)) << c.text;
    }
}

TEST(ResourceNameTest, AGivenNamePicksOnlyTheInstrumentWhoseIdsMatch)
{
    const ResourceName listed = Usb(0x1d6b, 0x0104, "KX7400112");
    const ResourceName onSecond = Usb(0x1d6b, 0x0104, "KX7400112", 2);
    const struct {
        const char *given;
        // A reference to one of the two names above, which outlive the table.
        const ResourceName &listed;
        bool picks;
    } cases[] = {
        {"USB0::0x1d6b::0x104::KX7400112::INSTR", listed, true},
        {"USB::0x1D6B::0x0104::KX7400112", listed, true},
        {"USB0::0x1D6B::0x0104::KX7400112::0::INSTR", listed, true},
        {"USB0::0x1D6B::0x0104::KX7400112::2::INSTR", onSecond, true},
        {"USB0::0x1D6B::0x0104::KX7400112::INSTR", onSecond, true},  // its first usbtmc interface
        {"USB0::0x1D6B::0x0104::KX7400112::1::INSTR", listed, false},
        {"USB0::0x1D6C::0x0104::KX7400112::INSTR", listed, false},
        {"USB0::0x1D6B::0x0105::KX7400112::INSTR", listed, false},
        {"USB0::0x1D6B::0x0104::kx7400112::INSTR", listed, false},  // serial numbers are exact
        {"USB1::0x1D6B::0x0104::KX7400112::INSTR", listed, false},
        {"SIM0::KX7400112::INSTR", listed, false},
    };
    for (const auto &c : cases) {
        std::string problem;
        const auto given = cli::ParseResourceName(c.given, problem);
        ASSERT_TRUE(given.has_value()) << c.given << ": " << problem;
        // The order of the arguments matters. A typed name without an interface matches the
        // instrument on interface 2, whereas a listed name without one counts as interface 0: a
        // typed 0 picks it and a typed 1 does not.
        EXPECT_EQ(cli::Denotes(*given, c.listed), c.picks) << c.given;
    }
}

}  // namespace
