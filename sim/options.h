// Command line of instrument-sim.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sim/faults.h"
#include "sim/instrument.h"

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
};

// Options or the reason they are wrong.
std::variant<ProgramOptions, std::string> parse_options(int argc, const char *const *argv);

std::string help_text();

// Byte counts: decimal or 0x hexadecimal, with an optional K, M or G suffix
// (powers of 1024).
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace sim
