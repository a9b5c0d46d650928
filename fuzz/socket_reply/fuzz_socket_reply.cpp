// The socket channel's reply scanner fed arbitrary bytes in pieces whose
// sizes come from the input: each piece is copied into a buffer of exactly
// its size (an access past it is caught), the scanner never takes more than
// it was given, and where it ends or refuses a message does not depend on
// how the bytes were cut: it agrees with a plain reading of the whole text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "meterio/socket_message.h"

namespace {

using meterio::SocketMessageScanner;
using Result = SocketMessageScanner::Result;

struct Outcome {
    Result result = Result::more;
    std::size_t end = 0;  // bytes up to the end of the message, or to the refused byte
};

// The whole text at once, read the simple way.
Outcome Reference(const std::vector<std::byte> &bytes)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = at(i++);
        if (c == '\n')
            return {Result::ended, i};
        if (c != '#' || i == bytes.size())
            continue;
        const unsigned char n = at(i);
        if (n == '0')
            return {Result::invalid, i};
        if (n < '1' || n > '9')
            continue;  // text: looked at again as such
        ++i;
        std::uint64_t length = 0;
        for (unsigned d = 0; d < static_cast<unsigned>(n - '0'); ++d, ++i) {
            if (i == bytes.size())
                return {Result::more, bytes.size()};
            if (at(i) < '0' || at(i) > '9')
                return {Result::invalid, i};
            length = length * 10 + (at(i) - '0');
        }
        if (length >= bytes.size() - i)
            return {Result::more, bytes.size()};
        i += static_cast<std::size_t>(length);
    }
    return {Result::more, bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> cuts;
    for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 16); i < n; ++i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    const auto rest = in.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::byte> bytes(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i)
        bytes[i] = std::byte{rest[i]};

    SocketMessageScanner scanner;
    Outcome got;
    std::size_t at = 0;
    std::size_t cut = 0;
    while (at < bytes.size()) {
        const std::size_t piece_size =
            std::min(cuts.empty() ? bytes.size() : cuts[cut++ % cuts.size()], bytes.size() - at);
        const auto piece = std::make_unique<std::byte[]>(piece_size);
        std::copy_n(bytes.begin() + static_cast<long>(at), piece_size, piece.get());
        std::size_t used = 0;
        const auto r = scanner.scan({piece.get(), piece_size}, used);
        if (used > piece_size || (r == Result::more && used != piece_size))
            std::abort();
        at += used;
        if (r != Result::more) {
            got = {r, at};
            break;
        }
        got = {Result::more, at};
    }
    const Outcome expected = Reference(bytes);
    if (got.result != expected.result || got.end != expected.end)
        std::abort();
    if (got.result == Result::ended && bytes[got.end - 1] != std::byte{'\n'})
        std::abort();
    // Refused stays refused until reset; then a plain line ends.
    if (got.result == Result::invalid) {
        std::size_t used = 0;
        const std::byte line_feed{'\n'};
        if (scanner.scan({&line_feed, 1}, used) != Result::invalid || used != 0)
            std::abort();
        scanner.reset();
        if (scanner.scan({&line_feed, 1}, used) != Result::ended || used != 1)
            std::abort();
    }
    return 0;
}
