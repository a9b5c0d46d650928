// The file-kind checks of the storage exports, made before anything is sent;
// they show no message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace romfeed {

// The extension of a path ("\\" taken as "/"): the text after the last full
// stop of the file name; empty when the name ends with one; none without one.
std::optional<std::string> PathExtension(std::string_view path);

// Accepts when both extensions equal one item of the comma-separated list
// (case ignored), when the storage name has none and the local one is listed,
// or when neither has one. Otherwise -34, -35 or -36, by what happened at the
// list's first item.
std::int32_t CheckExtensions(std::string_view localPath, std::string_view storagePath, std::string_view extensions);

// downloadFPGAFile's check: the last three characters of both names equal
// `extension` (case ignored): 0, -32 (storage name) or -33 (local path).
std::int32_t CheckNameEndings(std::string_view localPath, std::string_view storagePath, std::string_view extension);

}  // namespace romfeed
