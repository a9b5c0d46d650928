// Arbitrary bytes as the stream of replies the VXI-11 channel reads: record
// marking joins them into records under a cap, in pieces whose size the
// first byte picks, and each record is read as an RPC reply and its results
// as every VXI-11 result the channel reads.
//
// Checked besides the sanitizers: the records are the same however the
// bytes arrive (in pieces or all at once); a piece is taken whole unless a
// record ends in it; no record passes the cap; what a reader hands out lies
// within what it was given; a reply accepted with success has the results
// that parse_success_reply finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "meterio/vxi11_results.h"
#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool Within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct Stream {
    std::vector<std::vector<std::uint8_t>> records;
    bool too_long = false;
};

Stream Reassemble(std::span<const std::uint8_t> bytes, std::size_t step, std::size_t cap)
{
    oncrpc::RecordReader reader(cap);
    Stream out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto piece = bytes.subspan(pos, std::min(step, bytes.size() - pos));
        std::size_t used = 0;
        const auto status = reader.feed(piece, used);
        Check(used <= piece.size());
        pos += used;
        if (status == oncrpc::RecordReader::Status::TooLong) {
            out.too_long = true;
            break;
        }
        if (status == oncrpc::RecordReader::Status::Record) {
            out.records.push_back(reader.take_record());
            Check(out.records.back().size() <= cap);
        } else {
            Check(used == piece.size());
        }
    }
    return out;
}

void ReadReply(std::span<const std::uint8_t> record)
{
    const auto reply = oncrpc::parse_reply(record);
    if (!reply)
        return;
    Check(Within(reply->results, record));
    const bool success = reply->stat == oncrpc::ReplyStat::Accepted && reply->accept == oncrpc::AcceptStat::Success;
    const auto results = oncrpc::parse_success_reply(record, reply->xid);
    Check(results.has_value() == success);
    if (!success)
        return;
    Check(std::vector<std::uint8_t>(reply->results.begin(), reply->results.end()) == *results);

    const auto r = reply->results;
    meterio::vxi11::read_link_result(r);
    meterio::vxi11::read_write_result(r);
    meterio::vxi11::read_error_result(r);
    meterio::vxi11::read_getport_result(r);
    for (std::uint32_t request : {0u, 7u, 1024u}) {
        if (const auto read = meterio::vxi11::read_read_result(r, request)) {
            Check(read->data.size() <= request);
            Check(Within(read->data, r));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = 1 + (data[0] & 0x0f);
    const std::size_t cap = std::size_t{16} << (data[0] >> 4);
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    const Stream pieces = Reassemble(stream, step, cap);
    const Stream whole = Reassemble(stream, stream.size() + 1, cap);
    Check(pieces.too_long == whole.too_long);
    Check(pieces.records == whole.records);
    for (const auto &record : pieces.records)
        ReadReply(record);
    return 0;
}
