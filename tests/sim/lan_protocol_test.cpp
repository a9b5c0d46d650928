// The LAN side's protocol pieces without sockets: the raw socket's message
// ends, the portmapper, and
// the VXI-11 core's procedures, locks, time-outs and aborts as a host sees
// them in the replies. Time is given, never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "oncrpc/rpc_message.h"
#include "oncrpc/xdr.h"
#include "sim/lan/portmapper.h"
#include "sim/lan/scpi_stream.h"
#include "sim/lan/vxi11_core.h"

namespace {

using namespace std::chrono_literals;
using oncrpc::XdrReader;
using oncrpc::XdrWriter;
using sim::lan::CoreProc;
using sim::lan::DeviceError;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
// XDR integers are four bytes, high byte first; this takes the first one of some results and
// ignores the rest.
std::uint32_t first_u32(const Bytes &b) { return XdrReader(b).u32(); }

// Each input is fed twice, byte by byte and in one piece, and must give the same messages: the
// parser has to keep its place inside a string or a block header between feeds, and stop at a
// message's end when more input follows it.
TEST(ScpiStream, LineFeedsEndMessagesExceptInStringsAndBlocks) {
    struct Case {
        const char *input;
        std::vector<std::string> messages;
    };
    // In "#15a\nb\nc" the 1 says that one length digit follows and the 5 that five bytes of data
    // do, so both line feeds inside are data. "#210" takes ten line feeds as data and only the
    // eleventh ends the message. "#H" and "#0" start no counted block, so there the next line feed
    // ends the message.
    const Case cases[] = {
        {"*IDN?\n*CLS\n", {"*IDN?", "*CLS"}},
        {":FILE:DATA #15a\nb\nc\n*IDN?\n", {":FILE:DATA #15a\nb\nc", "*IDN?"}},
        {":FILE:DATA #210\n\n\n\n\n\n\n\n\n\n\n", {":FILE:DATA #210\n\n\n\n\n\n\n\n\n\n"}},
        {":NAME \"a\nb#3\";*OPC\n", {":NAME \"a\nb#3\";*OPC"}},
        {":NAME 'it''s'\n", {":NAME 'it''s'"}},
        {":VAL #H1F\n", {":VAL #H1F"}},
        {":DATA #0abc\n", {":DATA #0abc"}},
        {":DATA #3x\n", {":DATA #3x"}},  // no block: the parser reports it
        {"\n", {""}},
    };
    for (const auto &c : cases) {
        const std::string input = c.input;
        for (std::size_t step : {std::size_t{1}, input.size()}) {
            sim::lan::ScpiStream stream(1000);
            std::vector<std::string> got;
            auto all = bytes(input);
            // The loop moves on only by what feed says it used, which may be less than it was
            // offered when a message ends within the piece. A feed that used nothing would loop
            // here for good.
            for (std::size_t pos = 0; pos < all.size();) {
                std::size_t used = 0;
                auto status = stream.feed(std::span(all).subspan(pos, std::min(step, all.size() - pos)), used);
                pos += used;
                if (status == sim::lan::ScpiStream::Status::Message) got.push_back(text(stream.take_message()));
            }
            EXPECT_EQ(got, c.messages) << c.input << " in steps of " << step;
        }
    }
}

TEST(ScpiStream, AMessagePastTheLimitIsDroppedWholeAndTheNextOneIsFine) {
    sim::lan::ScpiStream stream(8);
    auto all = bytes("123456789 #15abcde\nshort\n");
    std::size_t pos = 0, used = 0;
    // The first message has 18 bytes against a limit of 8. Its used count must take in the line
    // feed too: otherwise the next feed would find the tail of the long message, or an empty one,
    // before "short".
    EXPECT_EQ(stream.feed(all, used), sim::lan::ScpiStream::Status::TooLong);
    pos += used;
    EXPECT_EQ(stream.feed(std::span(all).subspan(pos), used), sim::lan::ScpiStream::Status::Message);
    EXPECT_EQ(text(stream.take_message()), "short");
}

// A host's side of the calls, as the tests need it.
struct Reply {
    std::uint32_t xid = 0;
    std::uint32_t reply_stat = 0;
    // Set only in an accepted reply. In a denied one it stays 0, which also means success, so a
    // test of a denial has to look at reply_stat.
    std::uint32_t accept_stat = 0;
    // What follows the header, still in XDR: the procedure's results, the version range of a
    // mismatch, or the reason for a denial.
    Bytes results;
};

// Takes the RPC header off a reply record and leaves the rest undecoded, since its layout depends
// on the procedure called. A header cut short fails the test here.
Reply parse_reply(std::span<const std::uint8_t> record) {
    XdrReader in(record);
    Reply r;
    r.xid = in.u32();
    EXPECT_EQ(in.u32(), 1u);  // REPLY
    r.reply_stat = in.u32();
    if (r.reply_stat == 0) {
        // An accepted reply carries a verifier, a flavor and at most 400 bytes of body, ahead of
        // its accept status. It has to be read past, or the status would come from the wrong word.
        in.u32();
        in.opaque(400);
        r.accept_stat = in.u32();
    }
    EXPECT_TRUE(in.ok());
    auto rest = in.rest();
    r.results.assign(rest.begin(), rest.end());
    return r;
}

Bytes call(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t proc, const Bytes &args) {
    return oncrpc::encode_call(xid, program, version, proc, args);
}

TEST(Portmapper, AnswersGetportDumpAndRefusesTheRest) {
    using sim::lan::Mapping;
    // A mapping is program, version, protocol and port, with protocol 6 for TCP and 17 for UDP.
    // The core is registered for TCP only, which the UDP question below relies on.
    sim::lan::Portmapper pm({{sim::lan::kCoreProgram, 1, 6, 4321}, {100000, 2, 6, 111}});
    // The answer is dereferenced unchecked, so ask is for calls that do get a reply; the message
    // that gets none is tried on pm directly at the end.
    auto ask = [&](std::uint32_t proc, const Bytes &args, std::uint32_t version = 2) {
        return parse_reply(*pm.answer(call(77, 100000, version, proc, args)));
    };
    // The port in a GETPORT question plays no part in the match: 0 is sent and 4321 comes back.
    // For UDP the call still succeeds, and port 0 is how it says that nothing is registered.
    auto getport = ask(3, sim::lan::encode_mapping({sim::lan::kCoreProgram, 1, 6, 0}));
    EXPECT_EQ(getport.xid, 77u);
    EXPECT_EQ(XdrReader(getport.results).u32(), 4321u);
    EXPECT_EQ(first_u32(ask(3, sim::lan::encode_mapping({sim::lan::kCoreProgram, 1, 17, 0})).results), 0u);

    const auto dumped = ask(4, {});
    XdrReader dump(dumped.results);
    // A dump is a chain: true before each mapping, false after the last. The four reads in the
    // braces below run from left to right, as a braced list guarantees; as plain function
    // arguments their order would be open.
    std::vector<Mapping> listed;
    while (dump.boolean()) listed.push_back({dump.u32(), dump.u32(), dump.u32(), dump.u32()});
    EXPECT_TRUE(dump.done());
    EXPECT_EQ(listed, pm.mappings());

    EXPECT_EQ(first_u32(ask(1, sim::lan::encode_mapping({5, 1, 6, 99})).results), 0u);  // SET: false
    // Three bytes cannot hold a mapping, which takes four words, 16 bytes.
    EXPECT_EQ(ask(3, {1, 2, 3}).accept_stat, 4u);                                       // GARBAGE_ARGS
    EXPECT_EQ(ask(5, {}).accept_stat, 3u);                                              // PROC_UNAVAIL
    auto mismatch = ask(0, {}, 3);
    EXPECT_EQ(mismatch.accept_stat, 2u);  // PROG_MISMATCH 2..2
    XdrReader range(mismatch.results);
    EXPECT_EQ(range.u32(), 2u);
    EXPECT_EQ(range.u32(), 2u);
    EXPECT_EQ(parse_reply(*pm.answer(call(1, 100003, 2, 0, {}))).accept_stat, 1u);  // PROG_UNAVAIL
    EXPECT_FALSE(pm.answer(Bytes{0, 0, 0, 1, 0, 0, 0, 1}));                         // a reply, no call
}

// A core on an instrument of its own for each test. The *_args helpers encode a procedure's
// arguments, rpc() sends them and checks that an answer came at once, and error_of() or
// read_result() decode it. Calls that are meant to wait go to core_.call() directly and are
// finished by core_.poll() at a time the test chooses.
class Core : public ::testing::Test {
protected:
    using Clock = sim::lan::Vxi11Core::Clock;
    // core_ is built on bench_'s instrument, so bench_ must stay declared before core_: members
    // are constructed in the order of declaration, whatever this list says.
    Core()
        : bench_(simtest::small_config(8192)),
          core_(bench_.instrument, config()) {}

    // Static, so that it can serve the constructor's initializer list; tests that need another
    // limit or a fault take a copy, change it and build a second core from it.
    static sim::lan::Vxi11Config config() {
        sim::lan::Vxi11Config c;
        c.max_recv_size = 1024;
        c.abort_port = 999;
        return c;
    }

    // One call on `channel`; the reply's results (the call must not wait).
    Reply rpc(int channel, CoreProc proc, const Bytes &args, Clock::time_point at = {}) {
        // Calls run at t0_ unless a time is given; the default, a zero time_point, stands for "not
        // given".
        auto answer =
            core_.call(channel, call(++xid_, sim::lan::kCoreProgram, 1, static_cast<std::uint32_t>(proc), args),
                       at == Clock::time_point{} ? t0_ : at);
        // Two different things can be absent: no answer means that the call is waiting, an answer
        // without a reply that there is nothing to send back. Both are failures here.
        EXPECT_TRUE(answer && answer->reply);
        if (!answer || !answer->reply) return {};
        auto reply = parse_reply(*answer->reply);
        EXPECT_EQ(reply.xid, xid_);
        return reply;
    }
    // Works for every core procedure used here, as the error code is the first word of their
    // results.
    static std::int32_t error_of(const Reply &r) { return XdrReader(r.results).i32(); }

    Bytes create_args(std::string_view device, bool lock = false, std::uint32_t lock_timeout = 0) {
        return XdrWriter().i32(42).boolean(lock).u32(lock_timeout).string(device).take();
    }
    // Opens a link to the instrument and returns its id, the second word of the results after the
    // error. The link belongs to the channel and goes when that is closed.
    std::int32_t link(int channel) {
        auto r = rpc(channel, CoreProc::CreateLink, create_args("inst0"));
        XdrReader in(r.results);
        EXPECT_EQ(in.i32(), 0);
        return in.i32();
    }
    Bytes write_args(std::int32_t lid, std::string_view data, bool end = true, std::int32_t flags = 0,
                     std::uint32_t lock_timeout = 0) {
        // The order is fixed by VXI-11: link, io_timeout, lock_timeout, flags, data. A string and
        // opaque data look the same in XDR, a length, the bytes and padding to four, so string()
        // serves for the data.
        return XdrWriter()
            .i32(lid)
            .u32(1000)
            .u32(lock_timeout)
            .i32(flags | (end ? sim::lan::vxi11_flags::kEnd : 0))
            .string(data)
            .take();
    }
    Bytes read_args(std::int32_t lid, std::uint32_t size, std::int32_t flags = 0, std::uint32_t io_timeout = 100,
                    char term = '\n') {
        // Link, size asked for, io_timeout, lock_timeout, flags, termination character. The
        // character is always sent but counts only with kTermCharSet in the flags.
        return XdrWriter().i32(lid).u32(size).u32(io_timeout).u32(500).i32(flags).i32(term).take();
    }
    Bytes lock_args(std::int32_t lid, std::int32_t flags = 0, std::uint32_t lock_timeout = 0) {
        return XdrWriter().i32(lid).i32(flags).u32(lock_timeout).take();
    }
    struct Read {
        // Not 0, so that a result never filled in does not pass for success.
        std::int32_t error = -1;
        std::int32_t reason = 0;
        std::string data;
    };
    static Read read_result(const Reply &r) {
        XdrReader in(r.results);
        Read out;
        out.error = in.i32();
        out.reason = in.i32();
        // The limit, 16 MiB, only bounds the decoding; done() then checks that nothing follows the
        // data and its padding.
        out.data = text(in.opaque(1u << 24));
        EXPECT_TRUE(in.done());
        return out;
    }

    simtest::Bench bench_;
    sim::lan::Vxi11Core core_;
    std::uint32_t xid_ = 1000;
    // Taken once per test. Time passes only where a test adds to it, so a deadline can be tried to
    // the millisecond without sleeping.
    Clock::time_point t0_ = Clock::now();
};

TEST_F(Core, CreateLinkTellsAbortPortAndMaxRecvSizeAndChecksTheDeviceName) {
    auto r = rpc(1, CoreProc::CreateLink, create_args("inst0"));
    XdrReader in(r.results);
    EXPECT_EQ(in.i32(), 0);
    in.i32();
    EXPECT_EQ(in.u32(), 999u);
    EXPECT_EQ(in.u32(), 1024u);
    EXPECT_TRUE(in.done());
    struct Case {
        const char *device;
        DeviceError error;
    };
    // Letter case does not matter. A well-formed name of a device that is not there is told apart
    // from a kind of name not taken here, and from an empty one. The accepted "INST0" opens a
    // second link on the same channel, which is allowed.
    for (const Case &c : {Case{"INST0", DeviceError::None}, Case{"inst1", DeviceError::NotAccessible},
                          Case{"gpib0,5", DeviceError::NotAccessible}, Case{"hislip0", DeviceError::InvalidAddress},
                          Case{"", DeviceError::Syntax}}) {
        EXPECT_EQ(error_of(rpc(1, CoreProc::CreateLink, create_args(c.device))), static_cast<int>(c.error)) << c.device;
    }
}

TEST_F(Core, EveryCallChecksProgramVersionProcedureAndArguments) {
    const std::int32_t lid = link(1);
    auto raw = [&](std::uint32_t program, std::uint32_t version, std::uint32_t proc, const Bytes &args) {
        auto answer = core_.call(1, call(5, program, version, proc, args), t0_);
        return parse_reply(*answer->reply);
    };
    EXPECT_EQ(raw(sim::lan::kAbortProgram, 1, 1, {}).accept_stat, 1u);
    // Procedure 10 without arguments would be garbage, but the version is checked first, so the
    // answer is the range of versions supported, 1 to 1.
    auto mismatch = raw(sim::lan::kCoreProgram, 2, 10, {});
    EXPECT_EQ(mismatch.accept_stat, 2u);
    EXPECT_EQ(mismatch.results, XdrWriter().u32(1).u32(1).take());
    // VXI-11 leaves 21 unused between its procedures 20 and 22.
    EXPECT_EQ(raw(sim::lan::kCoreProgram, 1, 21, {}).accept_stat, 3u);
    EXPECT_EQ(raw(sim::lan::kCoreProgram, 1, 11, {0, 0, 0}).accept_stat, 4u);
    // Arguments must be used up exactly: one byte too many is refused just as too few are.
    Bytes trailing = write_args(lid, "*CLS");
    trailing.push_back(0);
    EXPECT_EQ(raw(sim::lan::kCoreProgram, 1, 11, trailing).accept_stat, 4u);
    EXPECT_EQ(raw(sim::lan::kCoreProgram, 1, 0, {}).accept_stat, 0u);

    // RPC version 3: denied with the versions supported.
    Bytes v3 = call(9, sim::lan::kCoreProgram, 1, 0, {});
    // The RPC version is the third word of a call, after xid and message type: bytes 8 to 11, high
    // byte first, so byte 11 turns 2 into 3.
    v3[11] = 3;
    auto denied = parse_reply(*core_.call(1, v3, t0_)->reply);
    EXPECT_EQ(denied.reply_stat, 1u);
    // Reject status 0, a version mismatch, then the lowest and the highest RPC version supported,
    // both 2.
    EXPECT_EQ(denied.results, XdrWriter().u32(0).u32(2).u32(2).take());
    // No call at all: nothing to answer.
    EXPECT_FALSE(core_.call(1, Bytes{1, 2}, t0_)->reply);
}

TEST_F(Core, ReadsGiveReasonBitsAsTheRequestAndTheReplyEnd) {
    const std::int32_t lid = link(1);
    rpc(1, CoreProc::DeviceWrite, write_args(lid, "*IDN?"));  // 30 bytes
    using namespace sim::lan::vxi11_reason;
    // The three reads take 10, 5 and 15 of the 30 bytes. This one stops at its count with 20 left,
    // so END must not be set.
    auto r = read_result(rpc(1, CoreProc::DeviceRead, read_args(lid, 10)));
    EXPECT_EQ(r.data, "KESTRALE,K");
    EXPECT_EQ(r.reason, kRequestCount);
    // 100 bytes are asked for and 20 are there, but the comma ends the read after 5; the comma
    // itself is part of the data.
    r = read_result(rpc(1, CoreProc::DeviceRead, read_args(lid, 100, sim::lan::vxi11_flags::kTermCharSet, 100, ',')));
    EXPECT_EQ(r.data, "X740,");
    EXPECT_EQ(r.reason, kTermChar);
    r = read_result(rpc(1, CoreProc::DeviceRead, read_args(lid, 15)));
    EXPECT_EQ(r.data, "KX7400112,1.04\n");
    // Exactly the 15 bytes left were asked for, so both reasons hold at once and both bits are
    // set.
    EXPECT_EQ(r.reason, kEnd | kRequestCount);

    // Nothing to read: the io_timeout runs out (-420 queued).
    EXPECT_FALSE(core_.call(1, call(++xid_, sim::lan::kCoreProgram, 1, 12, read_args(lid, 100, 0, 200)), t0_));
    // The read's io_timeout of 200 ms counts from the time passed to call. The deadline itself is
    // already too late: nothing at 199 ms, the time-out at 200.
    EXPECT_EQ(core_.next_wake(), t0_ + 200ms);
    EXPECT_TRUE(core_.poll(t0_ + 199ms).empty());
    auto done = core_.poll(t0_ + 200ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(read_result(parse_reply(*done[0].reply)).error, static_cast<int>(DeviceError::IoTimeout));
    EXPECT_EQ(bench_.errors(), std::vector<int>{-420});
}

TEST_F(Core, WritesAreJoinedUntilEndAndKeepToMaxRecvSize) {
    const std::int32_t lid = link(1);
    // A write's results are the error and the number of bytes taken, which tells the host where to
    // go on.
    auto size_of = [](const Reply &r) {
        XdrReader in(r.results);
        EXPECT_EQ(in.i32(), 0);
        return in.u32();
    };
    EXPECT_EQ(size_of(rpc(1, CoreProc::DeviceWrite, write_args(lid, "*ID", false))), 3u);
    EXPECT_EQ(size_of(rpc(1, CoreProc::DeviceWrite, write_args(lid, "N?", true))), 2u);
    EXPECT_EQ(read_result(rpc(1, CoreProc::DeviceRead, read_args(lid, 100))).data, "KESTRALE,KX740,KX7400112,1.04\n");

    // More than maxRecvSize: the first 1024 bytes are taken, END waits for the rest.
    const std::string name = ":FILE:WRITE:NAME \"" + std::string(1100, 'a') + "\"";
    // The message has 18 + 1100 + 1 = 1119 bytes: 1024 are taken now and 95 with the second write.
    // END came with the first write too, but must not end the message there, as part of its data
    // was left behind.
    EXPECT_EQ(size_of(rpc(1, CoreProc::DeviceWrite, write_args(lid, name, true))), 1024u);
    EXPECT_EQ(size_of(rpc(1, CoreProc::DeviceWrite, write_args(lid, name.substr(1024), true))), name.size() - 1024);
    // If the long message were still open, this query would be joined to it and the read would
    // find no reply.
    rpc(1, CoreProc::DeviceWrite, write_args(lid, "*IDN?"));
    EXPECT_EQ(read_result(rpc(1, CoreProc::DeviceRead, read_args(lid, 100))).error, 0);
}

// A message past the instrument's limit: an I/O error when it ends, and -363.
TEST_F(Core, AMessagePastTheLimitIsAnIoError) {
    auto small = config();
    small.max_message = 1500;
    sim::lan::Vxi11Core limited(bench_.instrument, small);
    auto on_limited = [&](CoreProc proc, const Bytes &args) {
        return parse_reply(
            *limited.call(1, call(++xid_, sim::lan::kCoreProgram, 1, static_cast<std::uint32_t>(proc), args), t0_)
                 ->reply);
    };
    const auto made = on_limited(CoreProc::CreateLink, create_args("inst0"));
    XdrReader created(made.results);
    created.i32();
    const std::int32_t other = created.i32();
    // Each write is below maxRecvSize and is taken in full. The second brings the message to 2000
    // bytes, past the 1500 allowed, and still reports no error; that comes with the write that has
    // END.
    EXPECT_EQ(error_of(on_limited(CoreProc::DeviceWrite, write_args(other, std::string(1000, ' '), false))), 0);
    EXPECT_EQ(error_of(on_limited(CoreProc::DeviceWrite, write_args(other, std::string(1000, ' '), false))), 0);
    EXPECT_EQ(error_of(on_limited(CoreProc::DeviceWrite, write_args(other, "*CLS"))),
              static_cast<int>(DeviceError::IoError));
    EXPECT_EQ(bench_.errors(), std::vector<int>{-363});
    // The failed message is gone with its error: the same link takes a new one from its start.
    EXPECT_EQ(error_of(on_limited(CoreProc::DeviceWrite, write_args(other, "*CLS"))), 0);
}

TEST_F(Core, TheLockOfOneLinkHoldsOffOthersUntilReleasedOrItsLinkGoes) {
    const std::int32_t a = link(1), b = link(2);
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceUnlock, XdrWriter().i32(a).take())),
              static_cast<int>(DeviceError::NoLock));
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceLock, lock_args(a))), 0);
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceLock, lock_args(a))), 0);  // again: it is ours
    EXPECT_EQ(error_of(rpc(2, CoreProc::DeviceLock, lock_args(b))), static_cast<int>(DeviceError::Locked));
    EXPECT_EQ(error_of(rpc(2, CoreProc::DeviceWrite, write_args(b, "*CLS"))), static_cast<int>(DeviceError::Locked));
    // Only the holder can unlock. For b the answer is the same as if there were no lock at all.
    EXPECT_EQ(error_of(rpc(2, CoreProc::DeviceUnlock, XdrWriter().i32(b).take())),
              static_cast<int>(DeviceError::NoLock));
    // A link that asks for the lock as it is created is refused as well when the lock is taken and
    // no waiting is allowed.
    EXPECT_EQ(error_of(rpc(2, CoreProc::CreateLink, create_args("inst0", true, 0))),
              static_cast<int>(DeviceError::Locked));

    // waitlock: b's write waits; a's unlock lets it through.
    using sim::lan::vxi11_flags::kWaitLock;
    EXPECT_FALSE(
        core_.call(2, call(++xid_, sim::lan::kCoreProgram, 1, 11, write_args(b, "*CLS", true, kWaitLock, 1000)), t0_));
    EXPECT_TRUE(core_.waiting(2));
    EXPECT_TRUE(core_.poll(t0_ + 10ms).empty());
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceUnlock, XdrWriter().i32(a).take())), 0);
    // The same instant as the poll before, which gave nothing: it is the unlock, not time, that
    // lets the write through. The unlock answers only its own caller; the waiting call's reply
    // comes out of poll.
    auto done = core_.poll(t0_ + 10ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].channel, 2);
    EXPECT_EQ(error_of(parse_reply(*done[0].reply)), 0);

    // A lock wait that runs out; then the holder's channel closes.
    EXPECT_EQ(error_of(rpc(2, CoreProc::DeviceLock, lock_args(b))), 0);
    // Procedure 18 is device_lock. With waitlock it waits up to its lock_timeout, 300 ms, and then
    // fails as locked, not as timed out.
    EXPECT_FALSE(core_.call(1, call(++xid_, sim::lan::kCoreProgram, 1, 18, lock_args(a, kWaitLock, 300)), t0_));
    done = core_.poll(t0_ + 300ms);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(error_of(parse_reply(*done[0].reply)), static_cast<int>(DeviceError::Locked));
    // Closing the channel removes b and the lock it held, so a gets the lock without an unlock.
    // The id of b is then invalid on the open channel as well.
    core_.channel_closed(2);
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceLock, lock_args(a))), 0);
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceWrite, write_args(b, "*CLS"))),
              static_cast<int>(DeviceError::InvalidLink));
}

TEST_F(Core, AbortEndsAWaitingReadAndClearDropsTheReply) {
    const std::int32_t lid = link(1);
    // Aborts come in by an entry of their own, with no channel and no time, so they get through
    // while the core channel is held by a waiting call.
    auto abort = [&](std::int32_t which) {
        auto reply = core_.abort_call(call(++xid_, sim::lan::kAbortProgram, 1, 1, XdrWriter().i32(which).take()));
        return error_of(parse_reply(*reply));
    };
    EXPECT_FALSE(core_.call(1, call(++xid_, sim::lan::kCoreProgram, 1, 12, read_args(lid, 100, 0, 60000)), t0_));
    // An unknown link is refused and leaves the waiting read alone.
    EXPECT_EQ(abort(lid + 7), static_cast<int>(DeviceError::InvalidLink));
    EXPECT_EQ(abort(lid), 0);
    // The abort has had its own reply; the read it ended is answered by the next poll, with no
    // time passed.
    auto done = core_.poll(t0_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(read_result(parse_reply(*done[0].reply)).error, static_cast<int>(DeviceError::Abort));
    EXPECT_FALSE(core_.waiting(1));

    rpc(1, CoreProc::DeviceWrite, write_args(lid, "*IDN?"));
    // The arguments shared by several procedures: link, flags, lock_timeout, io_timeout.
    auto generic = XdrWriter().i32(lid).i32(0).u32(0).u32(0).take();
    const auto before = rpc(1, CoreProc::DeviceReadStb, generic);
    XdrReader stb(before.results);
    EXPECT_EQ(stb.i32(), 0);
    // Reading the status byte leaves the reply in place, so the bit is still there to be cleared
    // by device_clear below.
    EXPECT_EQ(stb.u32() & 0x10, 0x10u);  // message available
    EXPECT_EQ(error_of(rpc(1, CoreProc::DeviceClear, generic)), 0);
    const auto cleared = rpc(1, CoreProc::DeviceReadStb, generic);
    XdrReader after(cleared.results);
    after.i32();
    EXPECT_EQ(after.u32() & 0x10, 0u);
}

TEST_F(Core, InterruptChannelIsOnceAndRpcErrorFaultHitsTheNthTransfer) {
    auto intr = XdrWriter().u32(0x7f000001).u32(1234).u32(0x0607B1).u32(1).u32(0).take();
    EXPECT_EQ(error_of(rpc(1, CoreProc::DestroyIntrChan, {})), static_cast<int>(DeviceError::NoChannel));
    EXPECT_EQ(error_of(rpc(1, CoreProc::CreateIntrChan, intr)), 0);
    EXPECT_EQ(error_of(rpc(1, CoreProc::CreateIntrChan, intr)), static_cast<int>(DeviceError::ChannelEstablished));
    EXPECT_EQ(error_of(rpc(1, CoreProc::DestroyIntrChan, {})), 0);

    auto c = config();
    // The count is of reads and writes only: the write below is the first and the read the second.
    // If create_link counted, the write would fail instead.
    c.rpc_error = sim::lan::RpcErrorFault{2, DeviceError::IoTimeout};
    sim::lan::Vxi11Core faulty(bench_.instrument, c);
    auto once = [&](CoreProc proc, const Bytes &args) {
        return error_of(parse_reply(
            *faulty.call(1, call(1, sim::lan::kCoreProgram, 1, static_cast<std::uint32_t>(proc), args), t0_)->reply));
    };
    const auto made =
        parse_reply(*faulty.call(1, call(1, sim::lan::kCoreProgram, 1, 10, create_args("inst0")), t0_)->reply);
    XdrReader created(made.results);
    created.i32();
    const std::int32_t lid = created.i32();
    EXPECT_EQ(once(CoreProc::DeviceWrite, write_args(lid, "*IDN?")), 0);
    EXPECT_EQ(once(CoreProc::DeviceRead, read_args(lid, 100)), static_cast<int>(DeviceError::IoTimeout));
    // The fault strikes once and does not use up the reply, so the same read now succeeds.
    EXPECT_EQ(once(CoreProc::DeviceRead, read_args(lid, 100)), 0);
}

}  // namespace
