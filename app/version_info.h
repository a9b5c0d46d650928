// The program's version block: a compiled-in note section of the program
// file, read back from the file the way a desktop version resource is, so
// that a copy of the program under another name finds no version of its own.
#ifndef APP_VERSION_INFO_H
#define APP_VERSION_INFO_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Name of the ELF section that holds the block: lines "Key=Value\n", ended by
// a zero byte.
inline constexpr std::string_view kVersionSection = ".tidewell_version";

using VersionBlock = std::map<std::string, std::string, std::less<>>;

// Reads the block of the ELF file at path; nullopt when the file cannot be
// read, is not an ELF file or has no such section.
std::optional<VersionBlock> ReadVersionBlock(const std::string &path);

// Parses the text of the section (exposed for tests).
VersionBlock ParseVersionBlock(std::string_view text);

// The value of key, empty when missing.
std::string VersionValue(const VersionBlock &block, std::string_view key);

// The program's own folder, with a trailing slash ("" when unknown).
std::string ProgramFolder();

}  // namespace app

#endif
