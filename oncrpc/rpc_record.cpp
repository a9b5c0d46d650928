/*
 * Turns a TCP byte stream into RPC records and puts the mark on outgoing ones. The reader keeps
 * its place between feeds, so input may be split at any byte. After Status::Record the caller must
 * call take_record, then feed the bytes beyond used.
 */
#include "oncrpc/rpc_record.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace oncrpc {

RecordReader::Status RecordReader::feed(std::span<const std::uint8_t> bytes, std::size_t &used)
{
    used = 0;
    // Until take_record is called nothing more is consumed, and used stays 0.
    if (complete_)
        return Status::Record;
    while (used < bytes.size()) {
        if (!in_fragment_) {
            while (head_got_ < 4 && used < bytes.size())
                head_[head_got_++] = bytes[used++];
            if (head_got_ < 4)
                return Status::NeedMore;
            head_got_ = 0;
            const std::uint32_t mark =
                std::uint32_t{head_[0]} << 24 | std::uint32_t{head_[1]} << 16 | std::uint32_t{head_[2]} << 8 | head_[3];
            last_fragment_ = (mark & 0x80000000u) != 0;
            fragment_left_ = mark & 0x7fffffffu;
            // With a cap of 100 and 60 bytes held, a fragment of 41 is refused. This test also
            // keeps record_ within the cap, so the subtraction cannot wrap.
            if (fragment_left_ > max_record_ - record_.size())
                return Status::TooLong;
            in_fragment_ = true;
            record_.reserve(record_.size() + fragment_left_);
        }
        std::size_t n = std::min(bytes.size() - used, fragment_left_);
        record_.insert(record_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                       bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
        used += n;
        fragment_left_ -= n;
        // An empty fragment gets here at once with n at 0, without waiting for more input.
        if (fragment_left_ == 0) {
            in_fragment_ = false;
            if (last_fragment_) {
                complete_ = true;
                return Status::Record;
            }
        }
    }
    return Status::NeedMore;
}

std::vector<std::uint8_t> RecordReader::take_record()
{
    complete_ = false;
    return std::exchange(record_, {});
}

std::vector<std::uint8_t> mark_record(std::span<const std::uint8_t> record)
{
    std::vector<std::uint8_t> out(record.size() + 4);
    // A 5-byte record gets the mark 80 00 00 05.
    const auto mark = static_cast<std::uint32_t>(record.size()) | 0x80000000u;
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mark >> (24 - 8 * i));
    if (!record.empty())
        std::memcpy(out.data() + 4, record.data(), record.size());
    return out;
}

}  // namespace oncrpc
