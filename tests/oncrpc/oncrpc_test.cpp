// ONC RPC's pieces against bad input: XDR lengths, record marking's
// fragments and cap, and replies as a client reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"
#include "oncrpc/xdr.h"

namespace {

using oncrpc::XdrReader;
using oncrpc::XdrWriter;
using Bytes = std::vector<std::uint8_t>;

// The text is copied byte for byte, without length or padding, so a test can tell exactly which
// bytes XDR or record marking added.
Bytes bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}
std::string text(std::span<const std::uint8_t> b)
{
    return {b.begin(), b.end()};
}

TEST(Xdr, OpaqueAndStringsArePaddedAndReadBack)
{
    // Sizes 0 to 5 cover each padding remainder, the empty string and one that spills into a
    // second word.
    for (std::size_t size = 0; size <= 5; ++size) {
        const std::string data(size, 'x');
        auto encoded = XdrWriter().string(data).u32(7).take();
        // The length word, the data rounded up to a multiple of four, and the u32 behind it: size
        // 5 gives 4 + 8 + 4 = 16 bytes.
        EXPECT_EQ(encoded.size(), 4 + (size + 3) / 4 * 4 + 4) << size;
        XdrReader in(encoded);
        EXPECT_EQ(in.string(16), data);
        // The 7 comes back only if the reader has also skipped the string's padding; done() then
        // shows that nothing is left over.
        EXPECT_EQ(in.u32(), 7u);
        EXPECT_TRUE(in.done());
    }
}

TEST(Xdr, LengthsAreCheckedBeforeTheyAreTrustedAndAFailureSticks)
{
    struct Case {
        const char *name;
        Bytes input;
        std::size_t cap;
    };
    // Each input breaks one rule. The huge length comes with a cap of SIZE_MAX, so only the bytes
    // present can refuse it; rounded up to a multiple of four in 32 bits, 0xffffffff would wrap to
    // 0 and seem to fit. In the padding case all three data bytes are there and just the fill byte
    // is absent.
    const Case cases[] = {
        {"length beyond the input", {0, 0, 0, 9, 'a', 'b', 'c', 'd'}, 100},
        {"length beyond the cap", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}, 3},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 'a', 'b', 'c', 'd'}, SIZE_MAX},
        {"padding missing", {0, 0, 0, 3, 'a', 'b', 'c'}, 100},
        {"length cut short", {0, 0, 0}, 100},
    };
    for (const auto &c : cases) {
        XdrReader in(c.input);
        EXPECT_TRUE(in.opaque(c.cap).empty()) << c.name;
        EXPECT_FALSE(in.ok()) << c.name;
        // After a failure a read gives 0 and no input is left, so a decoder can read several
        // fields in a row and check ok() once at the end.
        EXPECT_EQ(in.u32(), 0u) << c.name;
        EXPECT_EQ(in.left(), 0u) << c.name;
    }
    Bytes two = XdrWriter().u32(2).take();
    XdrReader in(two);
    in.boolean();
    EXPECT_FALSE(in.ok()) << "a boolean is 0 or 1";
}

Bytes fragment(std::string_view data, bool last)
{
    // The top bit marks a record's last fragment and the low 31 bits hold the length: "abc" gets
    // the header 00 00 00 03, or 80 00 00 03 when it is last.
    const auto mark = static_cast<std::uint32_t>(data.size()) | (last ? 0x80000000u : 0);
    return XdrWriter().u32(mark).raw(bytes(data)).take();
}

// Feeds `stream` in pieces of `step` bytes; the records that came out.
std::vector<std::string> records_of(const Bytes &stream, std::size_t step, std::size_t cap, bool &too_long)
{
    oncrpc::RecordReader reader(cap);
    std::vector<std::string> records;
    too_long = false;
    for (std::size_t pos = 0; pos < stream.size();) {
        auto piece = std::span(stream).subspan(pos, std::min(step, stream.size() - pos));
        std::size_t used = 0;
        auto status = reader.feed(piece, used);
        // feed() may take less than it was offered, since it reports at most one record per call;
        // the rest of the piece is offered again. The loop ends only because pos moves on by what
        // was used.
        pos += used;
        if (status == oncrpc::RecordReader::Status::TooLong) {
            // Nothing after a refused record is read, but records completed before it are still
            // returned.
            too_long = true;
            break;
        }
        if (status == oncrpc::RecordReader::Status::Record)
            records.push_back(text(reader.take_record()));
    }
    return records;
}

TEST(RecordMarking, FragmentsJoinIntoRecordsHoweverTheBytesArrive)
{
    Bytes stream;
    // The first three fragments make one record, with an empty one in the middle that must not end
    // it. The fourth is empty and last, which is a record of no bytes.
    for (const auto &f : {fragment("abc", false), fragment("", false), fragment("defg", true), fragment("", true),
                          fragment("xyz", true)})
        stream.insert(stream.end(), f.begin(), f.end());
    // Steps of 1, 3 and 5 cut through headers as well as data; 1000 hands over the whole 30-byte
    // stream at once, three records in one piece.
    for (std::size_t step : {1u, 3u, 5u, 1000u}) {
        bool too_long = false;
        EXPECT_EQ(records_of(stream, step, 16, too_long), (std::vector<std::string>{"abcdefg", "", "xyz"})) << step;
        EXPECT_FALSE(too_long);
    }
    EXPECT_EQ(oncrpc::mark_record(bytes("xyz")), fragment("xyz", true));
}

TEST(RecordMarking, ARecordPastTheCapIsRefusedAtItsFragmentHeader)
{
    bool too_long = false;
    // The cap is inclusive: eight bytes under a cap of 8 are a record.
    EXPECT_TRUE(records_of(fragment("12345678", true), 1, 8, too_long).size() == 1 && !too_long);
    // One fragment too long, or fragments that only together pass the cap.
    auto joined = fragment("12345", false);
    auto second = fragment("6789", true);
    joined.insert(joined.end(), second.begin(), second.end());
    // The joined fragments hold 5 + 4 = 9 bytes, so the cap counts the record and not the
    // fragment. The last stream is a bare header announcing 0x7fffffff bytes, so the refusal has
    // to come before any data.
    for (const Bytes &stream : {fragment("123456789", true), joined, Bytes{0xff, 0xff, 0xff, 0xff}}) {
        EXPECT_TRUE(records_of(stream, 1, 8, too_long).empty());
        EXPECT_TRUE(too_long);
    }
}

// What a client sends, read back as a server reads it.
TEST(RpcMessage, ACallCarriesItsHeaderAuthNoneAndArguments)
{
    const Bytes args{1, 2, 3, 4};
    // Six four-byte words from the xid to the procedure come first, so credentials and verifier
    // fill bytes 24 to 39 and the arguments start at 40.
    const Bytes record = oncrpc::encode_call(0xfeedbeef, 0x0607AF, 1, 11, args);
    auto call = oncrpc::parse_call(record);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->xid, 0xfeedbeefu);
    EXPECT_EQ(call->rpc_version, oncrpc::kRpcVersion);
    EXPECT_EQ(call->program, 0x0607AFu);
    EXPECT_EQ(call->version, 1u);
    EXPECT_EQ(call->procedure, 11u);
    EXPECT_EQ(Bytes(call->args.begin(), call->args.end()), args);
    // Credentials and verifier: AUTH_NONE with empty bodies.
    EXPECT_EQ(Bytes(record.begin() + 24, record.begin() + 40), XdrWriter().u32(0).u32(0).u32(0).u32(0).take());
}

// Every reply a server can send, and records a client must not take.
TEST(RpcMessage, RepliesAreReadWithTheirStatusAndBadOnesRefused)
{
    using oncrpc::AcceptStat;
    using oncrpc::RejectStat;
    using oncrpc::ReplyStat;
    const Bytes results = XdrWriter().i32(0).u32(42).take();
    struct Case {
        const char *name;
        Bytes record;
        bool readable;
        ReplyStat stat = ReplyStat::Accepted;
        AcceptStat accept = AcceptStat::Success;
        // Only the two mismatch replies carry a version range; for the other readable ones both
        // must stay 0.
        std::uint32_t low = 0, high = 0;
        Bytes results = {};
    };
    // A verifier with a body: skipped, padding included.
    Bytes long_verifier = XdrWriter().u32(9).u32(1).u32(0).u32(1).opaque(bytes("abcde")).u32(0).take();
    // The five-byte verifier body is followed by three fill bytes; a parser that did not skip them
    // would read the accept status from the wrong place.
    long_verifier.insert(long_verifier.end(), results.begin(), results.end());
    // Rows built by hand start with xid 9, then 1 for a reply, then the reply status. Keep the
    // order: the auth error row is used again by its index, 7.
    const Case cases[] = {
        {"success", oncrpc::success_reply(9, results), true, ReplyStat::Accepted, AcceptStat::Success, 0, 0, results},
        {"success, verifier with a body", long_verifier, true, ReplyStat::Accepted, AcceptStat::Success, 0, 0, results},
        {"prog unavail", oncrpc::error_reply(9, AcceptStat::ProgUnavail), true, ReplyStat::Accepted,
         AcceptStat::ProgUnavail},
        {"proc unavail", oncrpc::error_reply(9, AcceptStat::ProcUnavail), true, ReplyStat::Accepted,
         AcceptStat::ProcUnavail},
        {"garbage args", oncrpc::error_reply(9, AcceptStat::GarbageArgs), true, ReplyStat::Accepted,
         AcceptStat::GarbageArgs},
        {"prog mismatch", oncrpc::prog_mismatch_reply(9, 1, 3), true, ReplyStat::Accepted, AcceptStat::ProgMismatch, 1,
         3},
        {"rpc mismatch", oncrpc::rpc_mismatch_reply(9), true, ReplyStat::Denied, AcceptStat::Success, 2, 2},
        {"auth error", XdrWriter().u32(9).u32(1).u32(1).u32(1).u32(5).take(), true, ReplyStat::Denied},
        {"a call, no reply", oncrpc::encode_call(9, 1, 1, 1, {}), false},
        {"reply status 2", XdrWriter().u32(9).u32(1).u32(2).take(), false},
        {"reject status 2", XdrWriter().u32(9).u32(1).u32(1).u32(2).u32(0).take(), false},
        {"accept status 6", XdrWriter().u32(9).u32(1).u32(0).u32(0).u32(0).u32(6).take(), false},
        {"verifier body past the record", XdrWriter().u32(9).u32(1).u32(0).u32(0).u32(8).u32(0).take(), false},
        {"verifier body past the cap", XdrWriter().u32(9).u32(1).u32(0).u32(0).u32(401).take(), false},
        {"mismatch without its range", XdrWriter().u32(9).u32(1).u32(0).u32(0).u32(0).u32(2).u32(1).take(), false},
        {"rpc mismatch cut", XdrWriter().u32(9).u32(1).u32(1).u32(0).u32(2).take(), false},
        {"cut in the header", {0, 0, 0, 9, 0, 0}, false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        auto reply = oncrpc::parse_reply(c.record);
        ASSERT_EQ(reply.has_value(), c.readable) << c.name;
        if (!reply)
            continue;
        EXPECT_EQ(reply->xid, 9u) << c.name;
        EXPECT_EQ(reply->stat, c.stat) << c.name;
        // A denied reply has no accept status, so the row's default is not compared.
        if (c.stat == ReplyStat::Accepted) {
            EXPECT_EQ(reply->accept, c.accept) << c.name;
        }
        EXPECT_EQ(reply->low, c.low) << c.name;
        EXPECT_EQ(reply->high, c.high) << c.name;
        EXPECT_EQ(Bytes(reply->results.begin(), reply->results.end()), c.results) << c.name;
    }
    // The loop has already asserted that this row is readable, so the result can be dereferenced.
    // Its last word, 5, is the auth status.
    auto auth = oncrpc::parse_reply(cases[7].record);
    EXPECT_EQ(auth->reject, RejectStat::AuthError);
    EXPECT_EQ(auth->auth, 5u);
    EXPECT_EQ(oncrpc::parse_success_reply(oncrpc::success_reply(9, results), 9), results);
    // A sound reply to another call must not be taken as this call's answer.
    EXPECT_FALSE(oncrpc::parse_success_reply(oncrpc::success_reply(9, results), 10)) << "another xid";
    // The xid matches here, but an accepted reply with an error status gives no results.
    EXPECT_FALSE(oncrpc::parse_success_reply(oncrpc::error_reply(9, AcceptStat::SystemErr), 9));
}

}  // namespace
