// The walk over a tar archive held in memory, looking for its top-level
// "ModelInfo.txt". Every header and every byte looked at lies within the
// contents; anything else ends the walk with "not found".
#include "wizard/package_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wizard {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameLength = 100;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeDigits = 11;
constexpr std::size_t kSizeEnd = 135;
constexpr std::size_t kMagicOffset = 257;
constexpr std::size_t kPrefixOffset = 345;
constexpr std::string_view kEntryName = "ModelInfo.txt";

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

unsigned char Folded(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c - 'A' + 'a');
    }
    return c == '\\' ? '/' : c;
}

// The header's name equals kEntryName up to its terminating zero, without
// regard to case.
bool NameMatches(std::span<const unsigned char> header)
{
    for (std::size_t i = 0; i < kNameLength; ++i) {
        const unsigned char c = header[i];
        if (i == kEntryName.size()) {
            return c == 0;
        }
        if (Folded(c) != Folded(static_cast<unsigned char>(kEntryName[i]))) {
            return false;
        }
    }
    return false;
}

// A POSIX ustar header keeps the leading folders of a long path in its
// prefix field; such an entry is not at the top of the archive, whatever its
// name field says. (GNU headers use those bytes for other fields.)
bool HasPathPrefix(std::span<const unsigned char> header)
{
    constexpr std::string_view kUstarMagic("ustar\0", 6);
    const std::string_view magic(reinterpret_cast<const char *>(header.data()) + kMagicOffset, 6);
    return magic == kUstarMagic && header[kPrefixOffset] != 0;
}

// The octal size field, spaces skipped; false for any other character.
bool ReadSize(std::span<const unsigned char> header, std::uint64_t &size)
{
    size = 0;
    for (std::size_t i = 0; i < kSizeDigits; ++i) {
        const unsigned char c = header[kSizeOffset + i];
        if (c == ' ') {
            continue;
        }
        if (c < '0' || c > '7') {
            return false;
        }
        size = size * 8 + (c - '0');
    }
    return header[kSizeEnd] == 0 || header[kSizeEnd] == ' ';
}

}  // namespace

int FindPackageEntry(std::span<const unsigned char> contents, std::span<const unsigned char> &data)
{
    constexpr int kNotFound = 1;
    const std::uint64_t length = contents.size();
    std::uint64_t offset = 0;
    while (offset <= length && length - offset >= kBlock) {
        const auto header = contents.subspan(static_cast<std::size_t>(offset), kBlock);
        if (!IsAsciiAlnum(header[0])) {
            // A zero within the next two blocks marks the end of the archive;
            // otherwise this block is skipped.
            if (length - offset < 2 * kBlock) {
                return kNotFound;
            }
            const auto two = contents.subspan(static_cast<std::size_t>(offset), 2 * kBlock);
            if (std::find(two.begin(), two.end(), 0) != two.end()) {
                return kNotFound;
            }
            offset += kBlock;
            continue;
        }
        std::uint64_t size = 0;
        if (!ReadSize(header, size)) {
            return kNotFound;
        }
        const std::uint64_t dataOffset = offset + kBlock;
        if (NameMatches(header) && !HasPathPrefix(header)) {
            if (size > length - dataOffset) {
                return kNotFound;  // the data is cut off
            }
            data = contents.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(size));
            return 0;
        }
        // size has at most 33 bits, so this cannot overflow.
        const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        offset = dataOffset + padded;
    }
    return kNotFound;
}

}  // namespace wizard
