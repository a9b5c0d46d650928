// The walk over a tar archive held in memory, looking for its top-level
// "ModelInfo.txt". Every header and every byte looked at lies within the
// contents; anything else ends the walk with "not found".
//
// Besides plain headers the walk understands the two ways archivers give an
// entry a longer or exact name: a pax extended header ("x", its "path"
// record) and a GNU long-name entry ("L"). Both stand before the entry they
// name and are named themselves "./PaxHeaders/..." or "././@PaxHeader" or
// "././@LongLink"; a header that begins with another byte than a letter or a
// digit is therefore still taken as an entry when it carries the tar magic.
#include "wizard/package_check.h"
#include "wizard/tar_header.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wizard {

using namespace tar;

namespace {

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
    std::optional<std::string_view> longName;  // from an "x" or "L" entry, for the next entry
    while (offset <= length && length - offset >= kBlock) {
        const auto header = contents.subspan(static_cast<std::size_t>(offset), kBlock);
        if (!IsAsciiAlnum(header[0]) && (header[0] == 0 || !HasTarMagic(header))) {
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
        if (size > length - dataOffset) {
            return kNotFound;  // the entry's data is cut off
        }
        const auto entryData = contents.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(size));
        const std::string_view entryText(reinterpret_cast<const char *>(entryData.data()), entryData.size());
        // size has at most 33 bits, so this cannot overflow.
        offset = dataOffset + (size + kBlock - 1) / kBlock * kBlock;

        const unsigned char type = header[kTypeOffset];
        if (type == 'x' && HasTarMagic(header)) {
            if (const auto path = PaxPath(entryText)) {
                longName = path;
            }
            continue;
        }
        if (type == 'L' && HasTarMagic(header)) {
            longName = entryText.substr(0, entryText.find('\0'));
            continue;
        }
        if (type == 'g' && HasTarMagic(header)) {
            continue;  // global pax records name no entry
        }

        bool matches = false;
        if (longName) {
            matches = IsModelInfoName(*longName);
        } else {
            // A POSIX header keeps the leading folders of a long path in its
            // prefix field: such an entry is not at the top.
            const bool inFolder = IsPosixHeader(header) && header[kPrefixOffset] != 0;
            matches = !inFolder && IsModelInfoName(Field(header, 0, kNameLength));
        }
        longName.reset();
        if (matches) {
            data = entryData;
            return 0;
        }
    }
    return kNotFound;
}

}  // namespace wizard
