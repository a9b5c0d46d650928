/*
 * Finds the version carried by a tar archive inside a span of flash, and keeps track of which byte
 * ranges have been written. image_version walks the archive header by header, using the helpers
 * above it to decode and check each one, and succeeds only at two zero blocks. WrittenRanges is
 * independent of that walk; a caller passes the end offset from ImageVersion to covers to learn
 * whether the whole archive was written.
 */
#include "sim/firmware_image.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sim {
namespace {

constexpr std::uint64_t kBlock = 512;
constexpr std::size_t kMaxVersion = 48;
constexpr std::string_view kVersionEntry = "Version.txt";

// An octal header field; nullopt for anything else (also base-256 sizes,
// which no image this small needs).
std::optional<std::uint64_t> octal(std::span<const std::uint8_t> field) {
    std::uint64_t value = 0;
    bool digits = false;
    for (std::uint8_t c : field) {
        // Padding before the first digit is skipped; after a digit it ends the field, so " 644"
        // followed by a NUL gives 420.
        if (c == 0 || c == ' ') {
            if (digits) break;
            continue;
        }
        // The limit is tested before multiplying by 8, which would otherwise push the top bits out
        // and wrap.
        if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + (c - '0');
        digits = true;
    }
    if (!digits) return std::nullopt;
    return value;
}

bool checksum_ok(std::span<const std::uint8_t> header) {
    auto stored = octal(header.subspan(148, 8));
    if (!stored) return false;
    std::uint64_t sum = 0;
    // Tar computes the sum with the checksum's own eight bytes taken as spaces.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return sum == *stored;
}

std::string field_text(std::span<const std::uint8_t> field) {
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

bool zero_block(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t c) { return c == 0; });
}

std::optional<std::string> version_line(std::span<const std::uint8_t> data) {
    std::string line(data.begin(), std::find(data.begin(), data.end(), std::uint8_t{'\n'}));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.size() > kMaxVersion) return std::nullopt;
    for (char c : line) {
        if (c == ',' || !std::isprint(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return line;
}

}  // namespace

void WrittenRanges::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    // Absorb every range that touches or overlaps [begin, end).
    auto it = ranges_.upper_bound(begin);
    // The range before may still reach begin. With [0, 512) stored, adding [512, 1024) steps back
    // and leaves one range [0, 1024).
    if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
    while (it != ranges_.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
}

bool WrittenRanges::covers(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin()) return false;
    --it;
    // Touching ranges are merged by add, so a covered span always lies inside a single entry.
    return it->first <= begin && it->second >= end;
}

std::optional<ImageVersion> image_version(std::span<const std::uint8_t> flash, std::uint64_t offset) {
    std::optional<std::string> version;
    std::string long_name;  // a GNU long name for the next entry
    std::uint64_t at = offset;
    while (at <= flash.size() && flash.size() - at >= kBlock) {
        auto header = flash.subspan(at, kBlock);
        if (zero_block(header)) {
            if (flash.size() - at < 2 * kBlock || !zero_block(flash.subspan(at + kBlock, kBlock))) return std::nullopt;
            if (!version) return std::nullopt;
            return ImageVersion{*version, at + 2 * kBlock};
        }
        if (!checksum_ok(header)) return std::nullopt;
        auto size = octal(header.subspan(124, 12));
        if (!size) return std::nullopt;
        std::uint64_t data_at = at + kBlock;
        // Data fills whole blocks: 513 bytes take 1024. A size near the 64-bit limit wraps to a
        // smaller number, which the next line catches.
        std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
        if (padded < *size || data_at > flash.size() || padded > flash.size() - data_at) return std::nullopt;
        auto data = flash.subspan(data_at, *size);
        char type = static_cast<char>(header[156]);
        std::string name = long_name.empty() ? field_text(header.subspan(0, 100)) : long_name;
        long_name.clear();
        if (type == 'L') {
            long_name = field_text(data);
        } else if ((type == '0' || type == '\0') && (name == kVersionEntry || name == "./Version.txt")) {
            version = version_line(data);
            if (!version) return std::nullopt;
        }
        at = data_at + padded;
    }
    return std::nullopt;
}

}  // namespace sim
