// Resource names as test and measurement software writes them, so that a
// script can name an instrument the way its other tools do:
//   USB<board>::0x<idVendor>::0x<idProduct>::<serial>[::<interface>]::INSTR
// for an instrument of the kernel's usbtmc driver, and, for a simulated
// instrument on its socket (which has no USB ids),
//   SIM<board>::<serial>::INSTR
// Keywords and hexadecimal digits are read without regard to case; the
// board is 0 here, since all USB instruments are reached through the one
// kernel driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

enum class ResourceKind { Usb, Sim };

struct ResourceName {
    ResourceKind kind = ResourceKind::Usb;
    unsigned board = 0;
    std::uint16_t vendor = 0;   // Usb only
    std::uint16_t product = 0;  // Usb only
    std::string serial;
    // Usb only. Left out: the device's first usbtmc interface, which is the
    // one the link uses; a listed name gives it only when that is not 0.
    std::optional<unsigned> interface;
};

// A text that names a resource rather than a serial number: serial numbers
// never hold a colon.
bool IsResourceNameText(std::string_view text);

// nullopt, with the reason in problem, when text is not a resource name of
// one of the two forms.
std::optional<ResourceName> ParseResourceName(std::string_view text, std::string &problem);

std::string FormatResourceName(const ResourceName &name);

// Whether a name the user gave picks the instrument listed as listed: the
// same kind, board and serial number, the same ids compared as numbers, and
// the same interface where the given name has one.
bool Denotes(const ResourceName &given, const ResourceName &listed);

}  // namespace cli
