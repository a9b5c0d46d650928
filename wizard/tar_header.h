// Reading the fields of a tar header block (POSIX ustar, GNU and pax
// archives), shared by the two walks over a package: the model search
// (package_entry.cpp) and the integrity check (package_integrity.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wizard::tar {

inline constexpr std::size_t kBlock = 512;
inline constexpr std::size_t kNameLength = 100;
inline constexpr std::size_t kSizeOffset = 124;
inline constexpr std::size_t kSizeDigits = 11;
inline constexpr std::size_t kSizeEnd = 135;
inline constexpr std::size_t kChecksumOffset = 148;
inline constexpr std::size_t kChecksumLength = 8;
inline constexpr std::size_t kTypeOffset = 156;
inline constexpr std::size_t kMagicOffset = 257;
inline constexpr std::size_t kPrefixOffset = 345;

bool IsAsciiAlnum(unsigned char c);

// A zero-terminated field of at most length bytes.
std::string_view Field(std::span<const unsigned char> header, std::size_t offset, std::size_t length);

// POSIX ("ustar\0") and GNU ("ustar ") headers.
bool HasTarMagic(std::span<const unsigned char> header);
bool IsPosixHeader(std::span<const unsigned char> header);

// The header's checksum field matches the sum of its bytes (the field itself
// counted as blanks; archivers of old summed signed bytes, which counts too).
bool ChecksumMatches(std::span<const unsigned char> header);

// The name is "ModelInfo.txt" without regard to the case of letters; "/" and
// "\" count as equal.
bool IsModelInfoName(std::string_view name);

// The "path" record of pax extended header data ("<length> path=<value>\n"
// records); nullopt when there is none or the records are malformed.
std::optional<std::string_view> PaxPath(std::string_view records);

}  // namespace wizard::tar
