// Messages of the raw SCPI socket without any I/O: a message ends with a
// line feed, except inside a quoted string or the data of a definite-length
// block ("#<n><length>" and that many bytes), which may hold any byte. An
// indefinite block ("#0") runs to the line feed. A message longer than the
// limit is dropped whole, up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::lan {

class ScpiStream {
public:
    explicit ScpiStream(std::size_t max_message)
        : max_message_(max_message) {}

    enum class Status {
        NeedMore,  // everything given was taken in
        Message,   // a message is complete (its line feed not included): take_message()
        TooLong,   // a message longer than the limit ended; it is gone
    };
    // Takes bytes until a message ends; `used` says how many.
    Status feed(std::span<const std::uint8_t> bytes, std::size_t &used);
    std::vector<std::uint8_t> take_message();
    bool in_message() const { return started_; }

private:
    enum class State { Text, Quoted, Hash, Digits, Block };

    std::size_t max_message_;
    std::vector<std::uint8_t> message_;
    std::size_t length_ = 0;  // bytes of the message so far, also when dropped
    bool started_ = false;
    State state_ = State::Text;
    std::uint8_t quote_ = 0;
    std::size_t digits_left_ = 0;
    std::uint64_t block_left_ = 0;
};

}  // namespace sim::lan
