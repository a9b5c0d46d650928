/*
 * Splits a byte stream into SCPI messages with a state machine that lives across calls, so a
 * message, quote or block may be cut anywhere between two feeds. feed() stops right after a
 * message's line feed, and the caller must take the message before feeding the rest, since the
 * next one is appended to the same buffer. length_ counts on past the limit, which is how the end
 * of a dropped message is told from that of a good one.
 */
#include "sim/lan/scpi_stream.h"

#include <algorithm>
#include <utility>

namespace sim::lan {

ScpiStream::Status ScpiStream::feed(std::span<const std::uint8_t> bytes, std::size_t &used) {
    used = 0;
    while (used < bytes.size()) {
        const std::uint8_t c = bytes[used];
        if (state_ == State::Block && block_left_ > 0) {
            // Block data goes in whole runs: no byte of it ends anything.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_, bytes.size() - used));
            // Over the limit the bytes are only counted; what message_ still holds is cleared at
            // the line feed.
            if (length_ + n <= max_message_)
                message_.insert(message_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                                bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
            length_ += n;
            used += n;
            block_left_ -= n;
            if (block_left_ == 0) state_ = State::Text;
            started_ = true;
            continue;
        }
        ++used;
        // A line feed ends the message in Hash and Digits too, so a broken block header cannot
        // swallow the next message.
        if (c == '\n' && state_ != State::Quoted) {
            const bool too_long = length_ > max_message_;
            started_ = false;
            state_ = State::Text;
            length_ = 0;
            if (too_long) {
                message_.clear();
                return Status::TooLong;
            }
            return Status::Message;
        }
        started_ = true;
        if (++length_ <= max_message_)
            message_.push_back(c);
        else
            message_.clear();
        switch (state_) {
        case State::Text:
            if (c == '"' || c == '\'') {
                state_ = State::Quoted;
                quote_ = c;
            } else if (c == '#') {
                state_ = State::Hash;
            }
            break;
        case State::Quoted:
            if (c == quote_) state_ = State::Text;  // a doubled quote reopens at once
            break;
        case State::Hash:
            if (c >= '1' && c <= '9') {
                state_ = State::Digits;
                // For "#215" the 2 asks for two digits, which build 1 and then 15: the next 15
                // bytes are data, line feeds included.
                digits_left_ = c - '0';
                block_left_ = 0;
            } else {
                state_ = State::Text;  // "#0" to the line feed, or #H/#B/#Q numbers
            }
            break;
        case State::Digits:
            if (c < '0' || c > '9') {
                state_ = State::Text;  // no block: the instrument's parser says what is wrong
                break;
            }
            block_left_ = block_left_ * 10 + (c - '0');
            if (--digits_left_ == 0) state_ = block_left_ > 0 ? State::Block : State::Text;
            break;
        case State::Block:
            break;
        }
    }
    return Status::NeedMore;
}

std::vector<std::uint8_t> ScpiStream::take_message() { return std::exchange(message_, {}); }

}  // namespace sim::lan
