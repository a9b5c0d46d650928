// The trace file: one line per event, written through at once so that a
// reader sees everything up to now.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sim {

class Trace {
public:
    // Throws std::system_error when the file cannot be created.
    explicit Trace(const std::filesystem::path &path);
    void line(std::string_view text);

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file_;
};

// A message as trace text: printable bytes as they are, others as \xNN, and
// each definite-length block's bytes replaced by "<N bytes>".
std::string describe_message(std::span<const std::uint8_t> message);

}  // namespace sim
