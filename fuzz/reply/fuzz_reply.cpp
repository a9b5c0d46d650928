// Replies as the link may deliver them, through the library's handling:
//  - a status reply of up to 511 bytes (with any claimed length) read for its
//    number, its line feed removed, shown as text and cut for a wide buffer;
//  - a read-back block: an announced length checked against the expected
//    one, then the receive loop fed by a source whose chunks, statuses and
//    end indications come from the input. The chunk buffer is allocated to
//    its exact size, so any access past it is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "link/meterio.h"
#include "platform/text.h"
#include "romfeed/block_receive.h"
#include "romfeed/progress.h"
#include "romfeed/reply_text.h"
#include "romfeed/show_error.h"

namespace {

void StatusReply(FuzzedDataProvider &in)
{
    std::array<char, 512> reply{};
    const auto bytes = in.ConsumeBytes<char>(in.ConsumeIntegralInRange<std::size_t>(0, 511));
    std::copy(bytes.begin(), bytes.end(), reply.begin());
    // Mostly the true length, sometimes a shorter or a lying longer one.
    const std::size_t received = in.ConsumeBool() ? bytes.size() : in.ConsumeIntegralInRange<std::size_t>(0, 700);
    const std::int32_t number = romfeed::ReadStatusReply(std::span<char>(reply.data(), 511), received);
    const std::string_view text = romfeed::ReplyText(reply);
    if (text.size() > 511 || (received >= bytes.size() && number == 0 && text.starts_with("-1"))) {
        std::abort();
    }
    const std::string shown = romfeed::FormatMessage(3008, {text});
    const std::string cut = romfeed::CutToWideCapacity(text, 256);
    if (platform::ToUtf16(cut).size() > 255 || shown.size() < text.size()) {
        std::abort();
    }
}

void ReadBackBlock(FuzzedDataProvider &in)
{
    const auto expected = in.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 16);
    const std::int32_t announced =
        in.ConsumeBool() ? static_cast<std::int32_t>(expected) : in.ConsumeIntegral<std::int32_t>();
    const std::int32_t progress = romfeed::ChunkProgressValue(announced);
    if (progress < 0 || progress > 120) {
        std::abort();
    }
    if (static_cast<std::int64_t>(announced) != static_cast<std::int64_t>(expected)) {
        return;  // the library refuses the block here (-15)
    }
    const std::uint64_t room = static_cast<std::uint64_t>(announced) + 1;
    const auto chunkSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, in.ConsumeIntegralInRange<std::uint32_t>(1, 8192)));
    const auto chunk = std::make_unique<std::uint8_t[]>(chunkSize);
    std::size_t calls = 0;
    std::uint64_t seen = 0;
    const romfeed::ReceiveOutcome outcome = romfeed::ReceiveChunks(
        room, std::span<std::uint8_t>(chunk.get(), chunkSize),
        [&](std::span<std::uint8_t> into) {
            ++calls;
            if (into.size() > chunkSize || into.data() != chunk.get()) {
                std::abort();
            }
            romfeed::ChunkReply reply;
            reply.status = in.ConsumeIntegralInRange<int>(0, 8) == 0 ? MIO_ERR_IO : MIO_OK;
            reply.received = in.ConsumeIntegralInRange<std::int32_t>(-1, static_cast<std::int32_t>(into.size()) + 1);
            const std::size_t fill =
                std::min<std::size_t>(into.size(), static_cast<std::size_t>(std::max(reply.received, 0)));
            std::memset(into.data(), 0x5A, fill);
            reply.end = in.remaining_bytes() == 0 || in.ConsumeBool() ? 1 : 0;
            return reply;
        },
        [&](std::span<const std::uint8_t> bytes, std::uint64_t position) {
            if (position != seen || bytes.data() != chunk.get()) {
                std::abort();
            }
            seen += bytes.size();
        });
    if (outcome.received > room || calls > room + 1) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    StatusReply(in);
    ReadBackBlock(in);
    return 0;
}
