/*
 * Decodes single fields of a 512-byte tar header and the records of pax data, without copying or
 * changing the bytes. The string views returned point into the caller's buffer and last only as
 * long as it does. The header functions check no lengths, so a caller must pass a whole block.
 */
#include "wizard/tar_header.h"

#include <algorithm>

namespace wizard::tar {

namespace {

constexpr std::string_view kModelInfoName = "ModelInfo.txt";

unsigned char Folded(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c - 'A' + 'a');
    }
    return c == '\\' ? '/' : static_cast<unsigned char>(c);
}

}  // namespace

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string_view Field(std::span<const unsigned char> header, std::size_t offset, std::size_t length)
{
    const std::string_view field(reinterpret_cast<const char *>(header.data()) + offset, length);
    // A field that fills its whole length has no zero byte; find then gives npos and the full
    // length is kept.
    return field.substr(0, field.find('\0'));
}

bool HasTarMagic(std::span<const unsigned char> header)
{
    // Field stops at the zero of "ustar\0" but keeps the blank of "ustar ", so cutting to 5
    // characters makes both forms equal.
    return Field(header, kMagicOffset, 6).substr(0, 5) == "ustar";
}

bool IsPosixHeader(std::span<const unsigned char> header)
{
    // The explicit length 6 brings the zero byte into the comparison, which is what tells this
    // form from GNU's blank.
    return std::string_view(reinterpret_cast<const char *>(header.data()) + kMagicOffset, 6) ==
           std::string_view("ustar\0", 6);
}

bool ChecksumMatches(std::span<const unsigned char> header)
{
    // The field: blanks, octal digits, then a zero byte or a blank to its end.
    std::size_t i = 0;
    while (i < kChecksumLength && header[kChecksumOffset + i] == ' ') {
        ++i;
    }
    const std::size_t first = i;
    std::uint32_t stored = 0;
    while (i < kChecksumLength && header[kChecksumOffset + i] >= '0' && header[kChecksumOffset + i] <= '7') {
        stored = stored * 8 + (header[kChecksumOffset + i] - '0');
        ++i;
    }
    // At least one digit is needed, so a block of zeros fails here instead of counting as a stored
    // sum of 0.
    if (i == first) {
        return false;
    }
    for (; i < kChecksumLength; ++i) {
        if (header[kChecksumOffset + i] != 0 && header[kChecksumOffset + i] != ' ') {
            return false;
        }
    }
    std::uint32_t unsignedSum = 0;
    std::int32_t signedSum = 0;
    for (std::size_t at = 0; at < kBlock; ++at) {
        const bool inField = at >= kChecksumOffset && at < kChecksumOffset + kChecksumLength;
        const unsigned char byte = inField ? ' ' : header[at];
        unsignedSum += byte;
        signedSum += static_cast<signed char>(byte);
    }
    // The two sums differ only when a byte is 0x80 or more: 0xE9 adds 233 to one and -23 to the
    // other.
    return stored == unsignedSum || static_cast<std::int32_t>(stored) == signedSum;
}

bool IsModelInfoName(std::string_view name)
{
    // Giving both ends makes the lengths count too, so a name with a folder before it does not
    // match.
    return std::equal(name.begin(), name.end(), kModelInfoName.begin(), kModelInfoName.end(),
                      [](char a, char b) { return Folded(a) == Folded(b); });
}

std::optional<std::string_view> PaxPath(std::string_view records)
{
    std::optional<std::string_view> path;
    while (!records.empty()) {
        std::size_t length = 0;
        std::size_t i = 0;
        while (i < records.size() && i < 20 && records[i] >= '0' && records[i] <= '9') {
            length = length * 10 + static_cast<std::size_t>(records[i] - '0');
            ++i;
        }
        // The length counts the whole record with its own digits, the blank and the newline. At
        // least i + 2 is required, which keeps the subtraction below from wrapping. One bad record
        // discards a path already found.
        if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 || length > records.size() ||
            records[length - 1] != '\n') {
            return std::nullopt;
        }
        // For "16 path=abc/def\n", i is 2, and 12 characters from position 3 give "path=abc/def".
        const std::string_view record = records.substr(i + 1, length - i - 2);
        const std::size_t equals = record.find('=');
        if (equals != std::string_view::npos && record.substr(0, equals) == "path") {
            path = record.substr(equals + 1);  // the last one counts
        }
        records.remove_prefix(length);
    }
    return path;
}

}  // namespace wizard::tar
