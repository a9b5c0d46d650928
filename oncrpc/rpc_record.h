// Record marking of ONC RPC over TCP (RFC 5531, section 11): each fragment
// begins with 4 bytes, the top bit set on a record's last fragment, the
// other 31 bits its length. Fragments are joined into records up to a cap;
// a record that would pass it is refused before any of its bytes are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oncrpc {

class RecordReader {
public:
    explicit RecordReader(std::size_t max_record) : max_record_(max_record) {}

    enum class Status {
        NeedMore,  // everything given was taken in
        Record,    // a record is complete: record(); then feed the rest
        TooLong,   // the record passes the cap: the stream cannot go on
    };
    // Takes bytes from `bytes` until a record completes (or all are taken);
    // `used` says how many it took.
    Status feed(std::span<const std::uint8_t> bytes, std::size_t &used);
    // The complete record; the next feed() starts a new one.
    std::vector<std::uint8_t> take_record();
    bool in_record() const { return head_got_ > 0 || !record_.empty() || fragment_left_ > 0; }

private:
    std::size_t max_record_;
    std::uint8_t head_[4]{};
    std::size_t head_got_ = 0;
    std::size_t fragment_left_ = 0;
    bool last_fragment_ = false;
    bool in_fragment_ = false;
    bool complete_ = false;
    std::vector<std::uint8_t> record_;
};

// One record as one fragment, ready to send.
std::vector<std::uint8_t> mark_record(std::span<const std::uint8_t> record);

}  // namespace oncrpc
