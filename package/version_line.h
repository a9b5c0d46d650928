// The version a package's "Version.txt" carries, by the rule the instrument's
// boot loader reads it with (sim/firmware_image.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace package {

inline constexpr std::size_t kMaxVersionLength = 48;

// The first line (without its "\r\n" or "\n"), when it is 1 to
// kMaxVersionLength printable ASCII characters and holds no comma.
std::optional<std::string> VersionLine(std::string_view data);

}  // namespace package
