// The USBTMC device side's protocol units, without a kernel: bulk headers,
// transfer lengths and zero-length packets by the class rule, and the class
// control requests.
#include <gtest/gtest.h>

#include <vector>

#include "sim/usbtmc_protocol.h"

namespace {

namespace tmc = sim::usbtmc;
using Bytes = std::vector<std::uint8_t>;

// Builds the twelve header bytes with the inverse passed in rather than computed, so a test can
// make a header whose bytes 1 and 2 disagree. The size goes out lowest byte first: 0x01020304
// becomes 04 03 02 01 in bytes 4 to 7. Byte 9 is the TermChar.
Bytes header(std::uint8_t id, std::uint8_t tag, std::uint8_t inverse, std::uint32_t size, std::uint8_t attributes,
             std::uint8_t term = 0) {
    return {id,
            tag,
            inverse,
            0,
            static_cast<std::uint8_t>(size),
            static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 24),
            attributes,
            term,
            0,
            0};
}

TEST(UsbtmcHeader, ParsesTheMessagesTheDeviceTakes) {
    // 0xf8 is the bitwise inverse of 7. The four size bytes all differ, so a parser that mixed up
    // their order would fail below. No payload follows although the header announces one: the
    // parser judges the header alone, and checking the length is left to the assembler.
    auto out = tmc::parse_bulk_out_header(header(1, 7, 0xf8, 0x01020304, 1));
    ASSERT_TRUE(std::holds_alternative<tmc::BulkOutHeader>(out));
    const auto &h = std::get<tmc::BulkOutHeader>(out);
    EXPECT_EQ(h.id, tmc::MsgId::DevDepMsgOut);
    EXPECT_EQ(h.tag, 7);
    EXPECT_EQ(h.transfer_size, 0x01020304u);
    EXPECT_EQ(h.attributes & tmc::kEndOfMessage, tmc::kEndOfMessage);

    // Tag 255 has the inverse 0, so a zero in byte 2 is valid; only a zero tag is refused. The
    // parser passes TermChar through, while the assembler is what refuses a request that enables
    // it.
    auto in = tmc::parse_bulk_out_header(header(2, 255, 0, 4096, tmc::kTermCharEnabled, '\n'));
    ASSERT_TRUE(std::holds_alternative<tmc::BulkOutHeader>(in));
    EXPECT_EQ(std::get<tmc::BulkOutHeader>(in).id, tmc::MsgId::RequestDevDepMsgIn);
    EXPECT_EQ(std::get<tmc::BulkOutHeader>(in).transfer_size, 4096u);
    EXPECT_EQ(std::get<tmc::BulkOutHeader>(in).term_char, '\n');
}

TEST(UsbtmcHeader, RefusesBrokenHeaders) {
    // Each row after the short ones breaks one rule and keeps the others, so the fault is
    // unambiguous. Tag 0, for instance, comes with its correct inverse 0xff; otherwise TagInverse
    // could be reported in place of ZeroTag.
    struct {
        Bytes bytes;
        tmc::HeaderFault fault;
    } cases[] = {
        {Bytes(11, 0), tmc::HeaderFault::TooShort},
        {{}, tmc::HeaderFault::TooShort},
        {header(1, 7, 0xf7, 4, 1), tmc::HeaderFault::TagInverse},
        {header(1, 0, 0xff, 4, 1), tmc::HeaderFault::ZeroTag},
        {header(3, 7, 0xf8, 4, 1), tmc::HeaderFault::UnknownMessage},
        {header(0, 7, 0xf8, 4, 1), tmc::HeaderFault::UnknownMessage},
    };
    for (const auto &c : cases) {
        auto parsed = tmc::parse_bulk_out_header(c.bytes);
        // The assertion has to stop the test here, because std::get on the other alternative
        // throws.
        ASSERT_TRUE(std::holds_alternative<tmc::HeaderFault>(parsed)) << c.bytes.size();
        EXPECT_EQ(std::get<tmc::HeaderFault>(parsed), c.fault);
        EXPECT_FALSE(tmc::describe(c.fault).empty());
    }
}

TEST(UsbtmcHeader, ReplyHeaderEchoesTheTag) {
    auto h = tmc::encode_dev_dep_msg_in(0x81, 0x00030201, true);
    // The reply carries id 2, the same as the request it answers, and the inverse is computed from
    // the tag: 0x81 gives 0x7e.
    EXPECT_EQ(Bytes(h.begin(), h.end()), header(2, 0x81, 0x7e, 0x00030201, 1));
    // Byte 8 holds the attributes; without the end flag it is 0, even for an empty payload.
    EXPECT_EQ(tmc::encode_dev_dep_msg_in(5, 0, false)[8], 0);
}

TEST(UsbtmcTransfer, AlignsToFourBytes) {
    // The length is the 12-byte header plus the payload, rounded up to a multiple of 4. A payload
    // of 5 gives 17, hence 20; one of 500 gives exactly 512 and needs no padding.
    std::pair<std::size_t, std::size_t> cases[] = {{0, 12}, {1, 16}, {3, 16}, {4, 16}, {5, 20}, {500, 512}, {501, 516}};
    for (auto [payload, length] : cases) EXPECT_EQ(tmc::transfer_length(payload), length) << payload;
}

// Class rule: a bulk-in transfer that is a whole number of packets ends with
// a zero-length packet, whatever its size; any other ends with a short one.
TEST(UsbtmcTransfer, ZeroLengthPacketExactlyAfterWholePackets) {
    // What counts is the padded length, not the payload. 497 + 12 = 509 pads to 512, one whole
    // packet, so a zero-length packet follows; 501 + 12 = 513 pads to 516, which ends in a short
    // packet of 4 bytes. A packet size of 0 must give false rather than divide by zero.
    struct {
        std::size_t payload, packet;
        bool zlp;
    } cases[] = {
        {0, 512, false},
        {500, 512, true},
        {501, 512, false},
        {497, 512, true},
        {4084, 512, true},
        {4081, 512, true},
        {4083, 512, true},
        {4085, 512, false},
        {2036, 2048, true},
        {4084, 1024, true},
        {8180, 512, true},
        {52, 64, true},
        {53, 64, false},
        {4, 16, true},
        {500, 0, false},
        {(16u << 20) - 12, 512, true},
        {(16u << 20) - 11, 512, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tmc::needs_zero_length_packet(c.payload, c.packet), c.zlp) << c.payload << " / " << c.packet;
    }
}

// Length comes before value here, unlike in the packet, because many requests leave the value at
// 0. Aborts and ReadStatusByte carry their bTag in it.
tmc::SetupPacket setup(std::uint8_t type, tmc::Request request, std::uint16_t length, std::uint16_t value = 0) {
    return {type, static_cast<std::uint8_t>(request), value, 0, length};
}

// 0x80 is device to host, 0x20 a class request, and the low bits name the recipient: 1 for the
// interface, 2 for an endpoint.
constexpr std::uint8_t kToInterface = 0xa1;
constexpr std::uint8_t kToEndpoint = 0xa2;

TEST(UsbtmcControl, CapabilitiesAndIndicator) {
    tmc::ControlHandler handler(true);
    auto caps = handler.handle(setup(kToInterface, tmc::Request::GetCapabilities, 24), {});
    ASSERT_FALSE(caps.stall);
    ASSERT_EQ(caps.data.size(), 24u);
    EXPECT_EQ(caps.data[0], static_cast<std::uint8_t>(tmc::Status::Success));
    EXPECT_EQ(caps.data[2] | caps.data[3] << 8, tmc::kBcdUsbtmc);
    EXPECT_EQ(caps.data[4], 0x04);  // indicator pulse
    EXPECT_EQ(caps.data[5], 0x00);  // no TermChar: the driver refuses to enable it
    // The bits for trigger and REN_CONTROL are clear in this byte. That has to agree with the rest
    // of the device, which refuses MsgID 128 and stalls request 160.
    EXPECT_EQ(caps.data[14], 0x04);
    EXPECT_EQ(caps.data[15], 0x08);

    auto pulse = handler.handle(setup(kToInterface, tmc::Request::IndicatorPulse, 1), {});
    EXPECT_EQ(pulse.data, Bytes{0x01});
    EXPECT_EQ(pulse.action, tmc::Action::Pulse);
}

// Pending until the bulk side has cleared, and while a started bulk-in
// transfer still waits in the endpoint: then bmClear asks the host to read
// it out.
TEST(UsbtmcControl, ClearIsPendingUntilBulkInIsEmpty) {
    tmc::ControlHandler handler(true);
    // The handler does not clear anything itself. It answers success at once, returns the action
    // for its caller to carry out, and remembers that a clear is pending.
    auto initiate = handler.handle(setup(kToInterface, tmc::Request::InitiateClear, 1), {});
    EXPECT_EQ(initiate.data, Bytes{0x01});
    EXPECT_EQ(initiate.action, tmc::Action::Clear);
    EXPECT_TRUE(handler.clear_pending());

    // The steps run in order on one handler. Byte 0 stays at 0x02 while the clear is not done or
    // the endpoint is busy; byte 1 follows the endpoint alone.
    struct {
        bool done, busy;
        Bytes answer;
    } steps[] = {
        {false, false, {0x02, 0x00}},  // the bulk side has not cleared yet
        {false, true, {0x02, 0x01}},
        {true, true, {0x02, 0x01}},  // cleared, but the endpoint still holds a transfer
        {true, false, {0x01, 0x00}},
    };
    for (const auto &step : steps) {
        tmc::BulkView view;
        view.clear_done = step.done;
        view.in_endpoint_busy = step.busy;
        auto reply = handler.handle(setup(kToInterface, tmc::Request::CheckClearStatus, 2), view);
        EXPECT_EQ(reply.data, step.answer) << step.done << step.busy;
    }
    // The CHECK that answered 0x01 also ended the clear, so a status request can change the
    // handler's state.
    EXPECT_FALSE(handler.clear_pending());
    // Without a clear asked for, a busy endpoint is nobody's business.
    tmc::BulkView busy;
    busy.in_endpoint_busy = true;
    // This view has clear_done false as well, yet the answer is success: with no clear pending,
    // neither flag is looked at.
    EXPECT_EQ(handler.handle(setup(kToInterface, tmc::Request::CheckClearStatus, 2), busy).data, (Bytes{0x01, 0x00}));
}

TEST(UsbtmcControl, ARefusedClearFailsAtOnce) {
    tmc::ControlHandler handler(true);
    handler.refuse_clear(true);
    auto initiate = handler.handle(setup(kToInterface, tmc::Request::InitiateClear, 1), {});
    EXPECT_EQ(initiate.data, Bytes{0x80});
    // No action goes to the bulk side and nothing is left pending, since a refused clear would
    // never be confirmed.
    EXPECT_EQ(initiate.action, tmc::Action::None);
    EXPECT_FALSE(handler.clear_pending());
}

TEST(UsbtmcControl, AbortsAnswerForTheTransferInProgress) {
    struct {
        tmc::Request initiate;
        tmc::Request check;
        tmc::Action action;
        bool out;
    } kinds[] = {
        {tmc::Request::InitiateAbortBulkOut, tmc::Request::CheckAbortBulkOutStatus, tmc::Action::AbortOut, true},
        {tmc::Request::InitiateAbortBulkIn, tmc::Request::CheckAbortBulkInStatus, tmc::Action::AbortIn, false}};
    for (const auto &k : kinds) {
        tmc::ControlHandler handler(true);
        tmc::BulkView idle;
        // With no transfer in progress the abort fails with 0x80 and the reply repeats the tag
        // asked for.
        EXPECT_EQ(handler.handle(setup(kToEndpoint, k.initiate, 2, 9), idle).data, (Bytes{0x80, 9}));

        tmc::BulkView busy;
        (k.out ? busy.out_tag : busy.in_tag) = 4;
        (k.out ? busy.out_received : busy.in_sent) = 0x1234;
        // A transfer is in progress, but under another tag: the status is 0x81 and the reply names
        // the tag in progress, 4, not the 9 asked for.
        EXPECT_EQ(handler.handle(setup(kToEndpoint, k.initiate, 2, 9), busy).data, (Bytes{0x81, 4}));

        auto started = handler.handle(setup(kToEndpoint, k.initiate, 2, 4), busy);
        EXPECT_EQ(started.data, (Bytes{0x01, 4}));
        EXPECT_EQ(started.action, k.action);
        auto pending = handler.handle(setup(kToEndpoint, k.check, 8), busy);
        // Bytes 4 to 7 are the transfer's byte count, lowest byte first, so 0x1234 reads 34 12 00
        // 00.
        EXPECT_EQ(pending.data, (Bytes{0x02, 0, 0, 0, 0x34, 0x12, 0, 0}));
        (k.out ? busy.abort_out_done : busy.abort_in_done) = true;
        // Bulk-in: data still in the endpoint keeps it pending, with bmAbortBulkIn set.
        busy.in_endpoint_busy = true;
        // Only the bulk-in abort waits for the endpoint to empty; the bulk-out abort is over as
        // soon as its done flag is set.
        EXPECT_EQ(handler.handle(setup(kToEndpoint, k.check, 8), busy).data,
                  k.out ? (Bytes{0x01, 0, 0, 0, 0x34, 0x12, 0, 0}) : (Bytes{0x02, 1, 0, 0, 0x34, 0x12, 0, 0}));
        busy.in_endpoint_busy = false;
        // For bulk-out this is a second CHECK after the abort ended, and it still answers success
        // with the same count.
        EXPECT_EQ(handler.handle(setup(kToEndpoint, k.check, 8), busy).data, (Bytes{0x01, 0, 0, 0, 0x34, 0x12, 0, 0}));
    }
}

// Only INITIATE_ABORT_* aborts: a CHECK that finds the abort pending only
// reports it. Acting on it again would abort what came since (a bulk-in
// abort would queue another zero-length packet for the next read).
TEST(UsbtmcControl, ChecksReportAnAbortAndNeverStartItAgain) {
    struct {
        tmc::Request initiate;
        tmc::Request check;
        tmc::Action action;
        bool out;
    } kinds[] = {
        {tmc::Request::InitiateAbortBulkOut, tmc::Request::CheckAbortBulkOutStatus, tmc::Action::AbortOut, true},
        {tmc::Request::InitiateAbortBulkIn, tmc::Request::CheckAbortBulkInStatus, tmc::Action::AbortIn, false}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.out ? "bulk-out" : "bulk-in");
        tmc::ControlHandler handler(true);
        tmc::BulkView view;
        (k.out ? view.out_tag : view.in_tag) = 7;
        EXPECT_EQ(handler.handle(setup(kToEndpoint, k.initiate, 2, 7), view).action, k.action);

        // These rows also run in order on one handler. In the third, busy is true for bulk-in
        // only, so bulk-out finishes there while bulk-in needs the fourth.
        struct {
            bool done, busy;
            std::uint8_t status;
        } checks[] = {
            {false, false, 0x02},                                             // the bulk side has not aborted yet
            {false, false, 0x02},                                             // asked again
            {true, !k.out, k.out ? std::uint8_t{0x01} : std::uint8_t{0x02}},  // bulk-in: still in the endpoint
            {true, false, 0x01},
        };
        for (const auto &c : checks) {
            (k.out ? view.abort_out_done : view.abort_in_done) = c.done;
            view.in_endpoint_busy = c.busy;
            // The view still shows tag 7 in progress, so a CHECK that started the abort again
            // would have a matching transfer to act on.
            const auto reply = handler.handle(setup(kToEndpoint, k.check, 8), view);
            ASSERT_EQ(reply.data.size(), 8u);
            EXPECT_EQ(reply.data[0], c.status) << c.done << c.busy;
            EXPECT_EQ(reply.action, tmc::Action::None) << c.done << c.busy;
        }
    }
}

// A USB reset drops the transfers a clear or an abort was about: a host
// that checks afterwards must not find it pending for ever (the new bulk
// side never confirms what the old one was asked).
TEST(UsbtmcControl, AResetEndsAClearOrAbortUnderWay) {
    struct {
        tmc::Request initiate;
        tmc::Request check;
        std::uint8_t initiate_type, check_length;
    } kinds[] = {
        {tmc::Request::InitiateClear, tmc::Request::CheckClearStatus, kToInterface, 2},
        {tmc::Request::InitiateAbortBulkOut, tmc::Request::CheckAbortBulkOutStatus, kToEndpoint, 8},
        {tmc::Request::InitiateAbortBulkIn, tmc::Request::CheckAbortBulkInStatus, kToEndpoint, 8},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.initiate));
        tmc::ControlHandler handler(true);
        tmc::BulkView busy;
        // Both directions get tag 5, the value sent below, so whichever abort the row starts finds
        // its transfer.
        busy.out_tag = busy.in_tag = 5;
        busy.in_endpoint_busy = true;
        // The reply to a clear is the status alone, 1 byte; an abort adds the tag, 2 bytes. A
        // wrong length may be stalled, leaving no status to read.
        const auto length = static_cast<std::uint16_t>(k.initiate == tmc::Request::InitiateClear ? 1 : 2);
        ASSERT_EQ(handler.handle(setup(k.initiate_type, k.initiate, length, 5), busy).data[0], 0x01);
        // Seeing 0x02 first matters: a CHECK with nothing pending also answers 0x01, so without
        // this the check after the reset would prove nothing.
        ASSERT_EQ(handler.handle(setup(k.initiate_type, k.check, k.check_length), busy).data[0], 0x02);

        handler.reset();
        EXPECT_FALSE(handler.clear_pending());
        // The fresh bulk side has done nothing and holds nothing.
        const auto after = handler.handle(setup(k.initiate_type, k.check, k.check_length), {});
        // The empty view has no done flag set, so an abort that survived the reset would still
        // answer 0x02 here.
        EXPECT_EQ(after.data[0], 0x01);
        EXPECT_EQ(after.action, tmc::Action::None);
    }
}

TEST(UsbtmcControl, StatusByteByInterruptOrInTheReply) {
    tmc::BulkView view;
    view.status_byte = 0x14;
    tmc::ControlHandler with_interrupt(true);
    // With an interrupt endpoint the status byte travels in the notification and byte 2 of the
    // reply stays 0. The notification starts with 0x80 plus the tag, so tag 5 gives 0x85.
    auto notified = with_interrupt.handle(setup(kToInterface, tmc::Request::ReadStatusByte, 3, 5), view);
    EXPECT_EQ(notified.data, (Bytes{0x01, 5, 0}));
    EXPECT_EQ(notified.action, tmc::Action::NotifyStatus);
    EXPECT_EQ(notified.notification[0], 0x85);
    EXPECT_EQ(notified.notification[1], 0x14);

    tmc::ControlHandler without(false);
    // Without one, the status byte is in the reply itself. 127 is the highest tag accepted; 128
    // stalls in the next test.
    EXPECT_EQ(without.handle(setup(kToInterface, tmc::Request::ReadStatusByte, 3, 127), view).data,
              (Bytes{0x01, 127, 0x14}));
}

TEST(UsbtmcControl, StallsWhatItDoesNotServe) {
    // Rows built with setup() each spoil a request that is otherwise served. The last two are
    // written as raw packets because they use plain request numbers.
    tmc::SetupPacket cases[] = {
        setup(kToInterface, tmc::Request::ReadStatusByte, 3, 1),    // bTag below 2
        setup(kToInterface, tmc::Request::ReadStatusByte, 3, 128),  // above 127
        setup(kToInterface, tmc::Request::GetCapabilities, 8),      // wrong length
        setup(kToEndpoint, tmc::Request::InitiateClear, 1),         // wrong recipient
        setup(0x21, tmc::Request::InitiateClear, 1),                // host to device
        setup(0x81, tmc::Request::GetCapabilities, 24),             // standard, not class
        {kToInterface, 160, 1, 0, 1},                               // REN_CONTROL: not offered
        {kToInterface, 99, 0, 0, 1},
    };
    // One handler takes all the rows, so state left behind by a stalled request would last until
    // the final check. Two rows are INITIATE_CLEAR, and neither may leave a clear pending.
    tmc::ControlHandler handler(true);
    for (const auto &c : cases) {
        auto reply = handler.handle(c, {});
        EXPECT_TRUE(reply.stall) << int(c.request) << " " << int(c.request_type);
        EXPECT_EQ(reply.action, tmc::Action::None);
    }
    EXPECT_FALSE(handler.clear_pending());
}

}  // namespace
