// A message sent with sendmsg from several pieces, when the socket took
// only part of it.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace meterio {

// After a sendmsg from iov[first..count) took n bytes: the pieces it
// finished are passed over and the next starts where the socket stopped.
inline void skip_sent(iovec *iov, int count, int &first, std::size_t n) {
    while (first < count && n >= iov[first].iov_len) {
        n -= iov[first].iov_len;
        ++first;
    }
    if (first < count) {
        iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + n;
        iov[first].iov_len -= n;
    }
}

}  // namespace meterio
