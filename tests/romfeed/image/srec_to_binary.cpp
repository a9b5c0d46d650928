// Turns a text S-record file into the binary form the image reader takes:
// each line "S<type><count><address><data><checksum>" in hexadecimal becomes
// the type byte followed by the decoded bytes, with no separators.
//   srec_to_binary <input.srec> <output.bin>
// The checksum is copied as it stands, so a faulty input stays faulty.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::optional<std::uint8_t> HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    return std::nullopt;
}

// Appends the binary record for one text line; false with a reason when the
// line is not an S-record.
bool ConvertLine(std::string_view line, std::vector<std::uint8_t> &out, std::string &reason)
{
    if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
        reason = "not an S-record line";
        return false;
    }
    const std::string_view hex = line.substr(2);
    if (hex.size() % 2 != 0) {
        reason = "odd number of hexadecimal digits";
        return false;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto high = HexDigit(hex[i]);
        const auto low = HexDigit(hex[i + 1]);
        if (!high || !low) {
            reason = "not a hexadecimal digit";
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    if (bytes[0] + 1u != bytes.size()) {
        reason = "count does not match the line's length";
        return false;
    }
    out.push_back(static_cast<std::uint8_t>(line[1] - '0'));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: srec_to_binary <input.srec> <output.bin>\n";
        return 2;
    }
    std::ifstream input(argv[1]);
    if (!input) {
        std::cerr << "srec_to_binary: cannot open " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::uint8_t> binary;
    std::string line;
    for (unsigned number = 1; std::getline(input, line); ++number) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::string reason;
        if (!ConvertLine(line, binary, reason)) {
            std::cerr << "srec_to_binary: " << argv[1] << ":" << number << ": " << reason << "\n";
            return 1;
        }
    }
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
    output.close();
    if (!output) {
        std::cerr << "srec_to_binary: cannot write " << argv[2] << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
