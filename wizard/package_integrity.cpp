// The integrity walk over a package: every header's checksum, every entry's
// data within the file, the end-of-archive blocks, and a "ModelInfo.txt"
// that is a small regular entry holding a model name. An archive that fails
// any of these is damaged (an interrupted download, an edited file), and is
// not sent, rather than being taken for a file that is no package at all.
#include <algorithm>
#include <string>
#include <utility>

#include "wizard/package_check.h"
#include "wizard/tar_header.h"

namespace wizard {

using namespace tar;

namespace {

bool IsZeroBlock(std::span<const unsigned char> block)
{
    return std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; });
}

// The size field: octal digits after optional blanks, ended by a zero byte
// or a blank; or GNU's base-256 form (first byte 0x80) for large entries.
bool ReadEntrySize(std::span<const unsigned char> header, std::uint64_t &size)
{
    size = 0;
    const auto field = header.subspan(kSizeOffset, kSizeDigits + 1);
    if (field[0] == 0x80) {
        for (std::size_t i = 1; i < field.size(); ++i) {
            if (size >> 56 != 0) {
                return false;
            }
            size = size << 8 | field[i];
        }
        return true;
    }
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') {
        ++i;
    }
    const std::size_t first = i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '7') {
        size = size * 8 + (field[i] - '0');
        ++i;
    }
    if (i == first) {
        return false;
    }
    return std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i), field.end(),
                       [](unsigned char c) { return c == 0 || c == ' '; });
}

std::string EntryAt(std::size_t entry, std::uint64_t offset)
{
    return "entry " + std::to_string(entry) + " (at byte " + std::to_string(offset) + ")";
}

// What a "ModelInfo.txt" entry is when it is no regular file.
const char *KindOfEntry(unsigned char type)
{
    switch (type) {
    case '1':
        return "a hard link";
    case '2':
        return "a symbolic link";
    case '3':
        return "a character device";
    case '4':
        return "a block device";
    case '5':
        return "a folder";
    case '6':
        return "a FIFO";
    default:
        return "an entry of another kind";
    }
}

// The damage of a found "ModelInfo.txt", or "" when it may be read.
std::string ModelInfoDamage(unsigned char type, std::span<const unsigned char> data)
{
    if (type != '0' && type != 0 && type != '7') {
        return std::string("ModelInfo.txt is not a file (it is ") + KindOfEntry(type) + ")";
    }
    if (data.size() > kMaxModelInfoBytes) {
        return "ModelInfo.txt is too large (" + std::to_string(data.size()) + " bytes; at most " +
               std::to_string(kMaxModelInfoBytes) + ")";
    }
    if (data.empty() || !IsAsciiAlnum(data.front())) {
        return "ModelInfo.txt holds no model name";
    }
    return {};
}

// A name without the "/" that archivers put after a folder's name.
std::string_view WithoutTrailingSlashes(std::string_view name)
{
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) {
        name.remove_suffix(1);
    }
    return name;
}

// A damaged package hands over no entry.
PackageInspection Damaged(PackageInspection result, std::string damage)
{
    result.damage = std::move(damage);
    result.modelInfo.reset();
    return result;
}

}  // namespace

PackageInspection InspectPackage(std::span<const unsigned char> contents)
{
    PackageInspection result;
    const std::uint64_t length = contents.size();
    if (length < kBlock) {
        return result;
    }
    const auto first = contents.first(kBlock);
    // A good checksum makes a tar header; so does the tar magic, whose header
    // is then damaged when its checksum is not good.
    result.isPackage = ChecksumMatches(first) || HasTarMagic(first);
    if (!result.isPackage) {
        return result;
    }

    std::uint64_t offset = 0;
    std::size_t entry = 0;
    // From an "x" or "L" entry, for the next entry.
    std::string_view longName;
    bool hasLongName = false;
    for (;;) {
        if (length - offset < kBlock) {
            return Damaged(result, "the package is cut short: it ends without its end-of-archive blocks");
        }
        const auto header = contents.subspan(static_cast<std::size_t>(offset), kBlock);
        if (IsZeroBlock(header)) {
            if (length - offset < 2 * kBlock) {
                return Damaged(result, "the package is cut short: it ends without its end-of-archive blocks");
            }
            if (!IsZeroBlock(contents.subspan(static_cast<std::size_t>(offset + kBlock), kBlock))) {
                return Damaged(result, "a lone zero block at byte " + std::to_string(offset) +
                                           " stands where the end-of-archive blocks should be");
            }
            return result;
        }
        ++entry;
        if (!ChecksumMatches(header)) {
            return Damaged(result, "the header of " + EntryAt(entry, offset) + " is damaged (its checksum is wrong)");
        }
        std::uint64_t size = 0;
        if (!ReadEntrySize(header, size)) {
            return Damaged(result, "the size field of " + EntryAt(entry, offset) + " is not a number");
        }
        const std::uint64_t dataOffset = offset + kBlock;
        const std::uint64_t left = length - dataOffset;
        // The data is padded to whole blocks.
        if (size > left || (size + kBlock - 1) / kBlock * kBlock > left) {
            return Damaged(result, "the package is cut short: " + EntryAt(entry, offset) + " needs " +
                                       std::to_string(size) + " bytes, " + std::to_string(left) + " are left");
        }
        const auto data = contents.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(size));
        const std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());
        offset = dataOffset + (size + kBlock - 1) / kBlock * kBlock;

        const unsigned char type = header[kTypeOffset];
        if (type == 'x') {
            if (const auto path = PaxPath(text)) {
                longName = *path;
                hasLongName = true;
            }
            continue;
        }
        if (type == 'L') {
            longName = text.substr(0, text.find('\0'));
            hasLongName = true;
            continue;
        }
        if (type == 'g') {
            continue;  // global pax records name no entry
        }
        bool matches = false;
        if (hasLongName) {
            matches = IsModelInfoName(WithoutTrailingSlashes(longName));
        } else {
            // A POSIX header keeps the leading folders of a long path in its
            // prefix field: such an entry is not at the top.
            const bool inFolder = IsPosixHeader(header) && header[kPrefixOffset] != 0;
            matches = !inFolder && IsModelInfoName(WithoutTrailingSlashes(Field(header, 0, kNameLength)));
        }
        hasLongName = false;
        // The first one counts, as for the model search.
        if (matches && !result.modelInfo) {
            if (std::string damage = ModelInfoDamage(type, data); !damage.empty()) {
                return Damaged(result, std::move(damage));
            }
            result.modelInfo = data;
        }
    }
}

}  // namespace wizard
