/*
 * Reads, writes and compares resource names. ParseResourceName splits the text at "::", takes kind
 * and board from the first field, drops a closing INSTR, and then checks the remaining fields by
 * count and position, stopping at the first problem. FormatResourceName writes a parsed name in
 * one fixed spelling, and Denotes compares parsed names, so differences in keyword case or leading
 * zeros do not matter.
 */
#include "cli/resource_name.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace cli {

namespace {

constexpr unsigned kMaxBoard = 999;
constexpr unsigned kMaxInterface = 255;

bool SameNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has. Only
    // A to Z are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Always returns at least one field, so front() is valid even for an empty text. Empty fields are
// kept: "SIM0::" gives "SIM0" and "", which is later reported as a missing serial number.
std::vector<std::string_view> SplitFields(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t separator = text.find("::");
        fields.push_back(text.substr(0, separator));
        if (separator == std::string_view::npos) {
            return fields;
        }
        text.remove_prefix(separator + 2);
    }
}

// Decimal digits only, at most max.
std::optional<unsigned> Decimal(std::string_view digits, unsigned max)
{
    // from_chars skips no blanks and takes no sign, and the check of end refuses trailing text
    // such as "12a". Leading zeros pass: "007" is 7.
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// "0x" and one to four hexadecimal digits.
std::optional<std::uint16_t> UsbId(std::string_view text)
{
    // The length is checked before the characters are read, and its limit of six keeps the value
    // to four digits, which fit 16 bits.
    if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    unsigned value = 0;
    // Begins after the prefix, because from_chars does not accept "0x" itself.
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool UsableSerial(std::string_view serial)
{
    // Bytes above 0x7e are refused whether char is signed or not: as negative values they fail the
    // first test, as large ones the second.
    return !serial.empty() &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

}  // namespace

bool IsResourceNameText(std::string_view text)
{
    return text.find(':') != std::string_view::npos;
}

std::optional<ResourceName> ParseResourceName(std::string_view text, std::string &problem)
{
    problem.clear();
    std::vector<std::string_view> fields = SplitFields(text);
    ResourceName name;
    const std::string_view type = fields.front().substr(0, std::min<std::size_t>(3, fields.front().size()));
    if (SameNoCase(type, "USB")) {
        name.kind = ResourceKind::Usb;
    } else if (SameNoCase(type, "SIM")) {
        name.kind = ResourceKind::Sim;
    } else {
        problem = "a resource name begins with USB or SIM";
        return std::nullopt;
    }
    // What follows the three letters is the board; with nothing there it stays 0, so "USB::" and
    // "USB0::" mean the same.
    const std::string_view board = fields.front().substr(type.size());
    if (!board.empty()) {
        const auto number = Decimal(board, kMaxBoard);
        if (!number) {
            problem = "the board after " + std::string(type) + " is not a number";
            return std::nullopt;
        }
        name.board = *number;
    }
    // INSTR may be left out. It is removed before the fields are counted, so "SIM0::A1" and
    // "SIM0::A1::INSTR" both arrive below as two fields.
    if (fields.size() > 1 && SameNoCase(fields.back(), "INSTR")) {
        fields.pop_back();
    } else if (fields.size() > 1 && SameNoCase(fields.back(), "RAW")) {
        problem = "only INSTR resources are instruments";
        return std::nullopt;
    }
    if (name.kind == ResourceKind::Sim) {
        if (fields.size() != 2) {
            problem = "the form is SIM0::<serial>::INSTR";
            return std::nullopt;
        }
    } else {
        if (fields.size() != 4 && fields.size() != 5) {
            problem = "the form is USB0::0x<vendor>::0x<product>::<serial>[::<interface>]::INSTR";
            return std::nullopt;
        }
        const auto vendor = UsbId(fields[1]);
        const auto product = UsbId(fields[2]);
        if (!vendor || !product) {
            // When both ids are wrong, the vendor is the one named.
            problem = "the " + std::string(vendor ? "product" : "vendor") + " id '" +
                      std::string(vendor ? fields[2] : fields[1]) + "' is not 0x and 1 to 4 hexadecimal digits";
            return std::nullopt;
        }
        name.vendor = *vendor;
        name.product = *product;
        if (fields.size() == 5) {
            name.interface = Decimal(fields[4], kMaxInterface);
            if (!name.interface) {
                problem = "the interface number '" + std::string(fields[4]) + "' is not a number from 0 to 255";
                return std::nullopt;
            }
        }
    }
    const std::string_view serial = name.kind == ResourceKind::Sim ? fields[1] : fields[3];
    // A single colon does not split fields, so a serial such as "A:1" gets this far and is refused
    // here.
    if (!UsableSerial(serial)) {
        problem =
            serial.empty() ? "the serial number is missing" : "the serial number holds blanks or control characters";
        return std::nullopt;
    }
    // Copies the characters, so the result does not depend on text staying alive.
    name.serial = serial;
    return name;
}

// Ids are padded to four upper-case digits, so 0x957 is written 0x0957. Interface 0 is left out
// like a missing one, and reading the result back gives no interface.
std::string FormatResourceName(const ResourceName &name)
{
    if (name.kind == ResourceKind::Sim) {
        return "SIM" + std::to_string(name.board) + "::" + name.serial + "::INSTR";
    }
    char ids[32];
    std::snprintf(ids, sizeof ids, "::0x%04X::0x%04X::", name.vendor, name.product);
    std::string text = "USB" + std::to_string(name.board) + ids + name.serial;
    if (name.interface && *name.interface != 0) {
        text += "::" + std::to_string(*name.interface);
    }
    return text + "::INSTR";
}

// Not symmetric: a given name without an interface matches whichever one is listed, while a given
// 0 matches only a listed 0 or none. Serial numbers are compared with regard to case.
bool Denotes(const ResourceName &given, const ResourceName &listed)
{
    if (given.kind != listed.kind || given.board != listed.board || given.serial != listed.serial) {
        return false;
    }
    if (given.kind == ResourceKind::Sim) {
        return true;
    }
    return given.vendor == listed.vendor && given.product == listed.product &&
           (!given.interface || *given.interface == listed.interface.value_or(0));
}

}  // namespace cli
