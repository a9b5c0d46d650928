// Command line of instrument-sim.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sim/faults.h"
#include "sim/instrument.h"
#include "sim/lan/lan_server.h"

namespace sim {

struct ProgramOptions {
    InstrumentConfig instrument;
    Faults faults;
    std::optional<std::filesystem::path> dir;
    std::optional<std::filesystem::path> storage_dir;
    std::optional<std::filesystem::path> flash_in;
    std::optional<std::filesystem::path> flash_out;
    std::optional<std::filesystem::path> storage_out;
    std::optional<std::filesystem::path> trace;
    std::chrono::milliseconds reboot_time{300};
    bool help = false;

    // The instrument on the network instead of the socket.
    std::optional<lan::LanConfig> lan;

    // A USBTMC device through a USB device controller instead of the socket.
    std::optional<std::string> usb_udc;
    std::uint16_t usb_vendor_id = 0x1d6b;
    std::uint16_t usb_product_id = 0x0104;
    std::optional<std::string> usb_gadget_name;  // default usbtmc-<serial>
    std::optional<std::uint64_t> usb_unplug_after;
    bool usb_refuse_clear = false;
    std::size_t usb_max_transfer = 0;  // 0: as much as the host asks for
    std::optional<std::uint64_t> usb_stall_in_at;
    std::optional<std::uint64_t> usb_wrong_tag_at;
    std::chrono::milliseconds usb_wrong_tag_delay{1000};
};

// Options or the reason they are wrong.
std::variant<ProgramOptions, std::string> parse_options(int argc, const char *const *argv);

std::string help_text();

// Byte counts: decimal or 0x hexadecimal, with an optional K, M or G suffix
// (powers of 1024).
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace sim
