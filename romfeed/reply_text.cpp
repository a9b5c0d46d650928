/*
 * Works on reply bytes that need not end in a zero: the received count or the first zero byte
 * marks the end, and the buffer size is the limit. ReadStatusReply joins the small steps for a
 * status query, taking the number and then clearing the line feed in place.
 */
#include "romfeed/reply_text.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace romfeed {

std::int32_t LeadingNumber(std::string_view reply)
{
    return platform::ParseLeadingDecimal(reply);
}

void RemoveLineFeed(std::span<char> reply, std::size_t received)
{
    received = std::min(received, reply.size());
    if (received > 0 && reply[received - 1] == '\n') {
        reply[received - 1] = '\0';
    }
}

std::string_view ReplyText(std::span<const char> reply)
{
    const void *zero = std::memchr(reply.data(), 0, reply.size());
    const std::size_t length =
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char *>(zero) - reply.data()) : reply.size();
    return {reply.data(), length};
}

}  // namespace romfeed

namespace romfeed {

std::int32_t ReadStatusReply(std::span<char> reply, std::size_t received)
{
    received = std::min(received, reply.size());
    // Only the received bytes are parsed, so digits left behind them in the buffer cannot join the
    // number.
    const std::int32_t number = LeadingNumber(ReplyText(reply.first(received)));
    RemoveLineFeed(reply, received);
    return number;
}

std::string CutToWideCapacity(std::string_view reply, std::size_t capacity)
{
    std::u16string wide = platform::ToUtf16(reply);
    if (capacity == 0) {
        return {};
    }
    if (wide.size() > capacity - 1) {
        std::size_t keep = capacity - 1;
        // The last unit kept may be the first half of a pair. With capacity 4 and two letters
        // before a pair, keep drops from 3 to 2.
        if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) {
            --keep;
        }
        wide.resize(keep);
    }
    return platform::ToUtf8(wide);
}

}  // namespace romfeed
