/*
 * Finds where one message ends in a byte stream that arrives in slices of any size. Progress is
 * kept in the members, so a block header or body may be split between calls to scan(). Text is
 * walked byte by byte, while block bytes are skipped by count and their values have no effect.
 * After `ended`, the caller passes the bytes from `used` onward as the start of the next message.
 */
#include "meterio/socket_message.h"

#include <algorithm>

namespace meterio {

SocketMessageScanner::Result SocketMessageScanner::scan(std::span<const std::byte> bytes, std::size_t &used) {
    used = 0;
    if (state_ == State::invalid) {
        return Result::invalid;
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (state_) {
        case State::block: {
            // The minimum keeps i inside this slice; the rest of the block is awaited in later
            // calls. For "#15ab\ncd\n" five bytes are skipped, inner line feed included, and
            // `used` ends at 9.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, bytes.size() - i));
            block_left_ -= n;
            i += n;
            if (block_left_ == 0) {
                state_ = State::text;
            }
            continue;
        }
        case State::hash:
            if (c == '0') {
                state_ = State::invalid;
                used = i;
                return Result::invalid;
            }
            if (c >= '1' && c <= '9') {
                digits_left_ = c - '0';
                block_left_ = 0;
                state_ = State::digits;
                ++i;
                continue;
            }
            // A "#" not followed by a digit is text ("#H1F"); this byte is
            // looked at as text.
            state_ = State::text;
            // i stays put, so "#\n" still ends the message and the second "#" of "##15" can open a
            // header.
            continue;
        case State::digits:
            if (c < '0' || c > '9') {
                state_ = State::invalid;
                used = i;
                return Result::invalid;
            }
            block_left_ = block_left_ * 10 + (c - '0');  // nine digits at most: fits
            ++i;
            if (--digits_left_ == 0) {
                // "#10" announces an empty block, so the next byte is already text.
                state_ = block_left_ == 0 ? State::text : State::block;
            }
            continue;
        case State::text:
            ++i;
            if (c == '\n') {
                used = i;
                return Result::ended;
            }
            if (c == '#') {
                state_ = State::hash;
            }
            continue;
        case State::invalid:
            break;
        }
    }
    used = i;
    return Result::more;
}

void SocketMessageScanner::reset() {
    state_ = State::text;
    digits_left_ = 0;
    block_left_ = 0;
}

}  // namespace meterio
