/*
 * Writes event lines to a file and turns raw messages into short printable text. Opening the trace
 * empties an existing file, and each line is flushed as it is written. The text function keeps no
 * state; control bytes, newlines included, come out as \xNN, so its result stays on one trace
 * line.
 */
#include "sim/trace.h"

#include <cerrno>
#include <system_error>

namespace sim {

Trace::Trace(const std::filesystem::path &path)
    : file_(std::fopen(path.c_str(), "we"), std::fclose) {
    if (!file_) throw std::system_error(errno, std::generic_category(), path.string());
}

void Trace::line(std::string_view text) {
    // One write per line: the USB device side traces from two threads, and
    // stdio keeps each call whole.
    std::string whole(text);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), file_.get());
    std::fflush(file_.get());
}

std::string describe_message(std::span<const std::uint8_t> message) {
    constexpr std::size_t kMaxText = 2000;
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < message.size() && out.size() < kMaxText; ++i) {
        std::uint8_t c = message[i];
        // A '#' inside a quoted string is text, not a block. A doubled quote closes and reopens
        // the string, which comes to the same.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = static_cast<char>(c);
        } else if (c == '#' && i + 1 < message.size() && message[i + 1] >= '1' && message[i + 1] <= '9') {
            std::size_t count = message[i + 1] - '0';
            std::size_t length = 0;
            bool digits = i + 2 + count <= message.size();
            for (std::size_t k = 0; digits && k < count; ++k) {
                std::uint8_t d = message[i + 2 + k];
                digits = d >= '0' && d <= '9';
                length = length * 10 + (d - '0');
            }
            if (digits) {
                std::size_t start = i + 2 + count;
                // For "#15hello" and a newline, count is 1, length 5 and start 3: the output is
                // "#15<5 bytes>", and i becomes 7 so that the loop goes on at the newline. A block
                // that is cut off counts only the bytes present.
                std::size_t present = std::min(length, message.size() - start);
                out.append(reinterpret_cast<const char *>(&message[i]), 2 + count);
                out += "<" + std::to_string(present) + " bytes>";
                i = start + present - 1;
                continue;
            }
        }
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (out.size() >= kMaxText) out += "...";
    return out;
}

}  // namespace sim
