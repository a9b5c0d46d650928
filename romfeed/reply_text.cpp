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
        zero != nullptr ? static_cast<std::size_t>(static_cast<const char *>(zero) - reply.data())
                        : reply.size();
    return {reply.data(), length};
}

}  // namespace romfeed
