// Bulk-out of the USBTMC device without a kernel: the host's transfers cut
// into packets, read as the device reads them, joined into messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/usbtmc_assembler.h"

namespace {

namespace tmc = sim::usbtmc;
using Bytes = std::vector<std::uint8_t>;
using Kind = tmc::Received::Kind;

constexpr std::size_t kLimit = 64 * 1024;  // the device's largest read

Bytes header(std::uint8_t id, std::uint8_t tag, std::uint32_t size, std::uint8_t attributes) {
    return {id,
            tag,
            static_cast<std::uint8_t>(~tag),
            0,
            static_cast<std::uint8_t>(size),
            static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 24),
            attributes,
            0,
            0,
            0};
}

// A DEV_DEP_MSG_OUT transfer as the host driver sends it: header, payload,
// zero bytes to a multiple of 4.
Bytes out_transfer(std::uint8_t tag, const std::string &payload, bool end) {
    Bytes t = header(1, tag, static_cast<std::uint32_t>(payload.size()), end ? 1 : 0);
    t.insert(t.end(), payload.begin(), payload.end());
    t.resize(tmc::transfer_length(payload.size()), 0);
    return t;
}

Bytes in_request(std::uint8_t tag, std::uint32_t size) { return header(2, tag, size, 0); }

struct Outcome {
    std::vector<Kind> kinds;  // every read that was not Kind::None
    std::vector<std::string> messages;
    std::size_t payload = 0;  // message bytes counted
    std::size_t reads = 0;
};

// The endpoint: each transfer goes out in packets (the last one short, or
// full without a zero-length packet, as the host driver sends them); a
// read ends at a short packet or when its buffer is full.
Outcome run(tmc::MessageAssembler &assembler, const std::vector<Bytes> &transfers, std::size_t packet) {
    std::vector<Bytes> packets;
    for (const auto &t : transfers) {
        if (t.empty()) packets.emplace_back();  // a zero-length packet of its own
        for (std::size_t at = 0; at < t.size(); at += packet) {
            packets.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(at),
                                 t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), at + packet)));
        }
    }
    Outcome out;
    for (std::size_t next = 0; next < packets.size();) {
        const std::size_t want = assembler.next_read(kLimit);
        EXPECT_EQ(want % packet, 0u);
        Bytes read;
        while (next < packets.size() && read.size() < want) {
            const Bytes &p = packets[next++];
            read.insert(read.end(), p.begin(), p.end());
            if (p.size() < packet) break;
        }
        ++out.reads;
        auto got = assembler.take(read);
        out.payload += got.payload;
        if (got.kind == Kind::None) continue;
        out.kinds.push_back(got.kind);
        if (got.kind == Kind::Message) {
            auto message = assembler.take_message();
            out.messages.emplace_back(message.begin(), message.end());
        }
    }
    return out;
}

TEST(UsbtmcAssembler, JoinsAndSplitsMessagesAtTransferEnds) {
    const std::string big(70000, 'b');  // more than one read
    const std::string whole(500, 'w');  // 12 + 500: exactly one 512-byte packet
    const std::string two(1012, 't');   // exactly two
    struct {
        const char *name;
        std::vector<Bytes> transfers;
        std::size_t packet;
        std::vector<Kind> kinds;
        std::vector<std::string> messages;
    } cases[] = {
        {"one transfer", {out_transfer(1, "*IDN?\n", true)}, 512, {Kind::Message}, {"*IDN?\n"}},
        {"alignment bytes stay out", {out_transfer(1, "ABCDE", true)}, 64, {Kind::Message}, {"ABCDE"}},
        {"three transfers, one message",
         {out_transfer(1, "STAT", false), out_transfer(2, "US:ERR", false), out_transfer(3, "OR?\n", true)},
         512,
         {Kind::Message},
         {"STATUS:ERROR?\n"}},
        {"whole packets do not run into the request after them",
         {out_transfer(4, whole, true), in_request(5, 100)},
         512,
         {Kind::Message, Kind::InRequest},
         {whole}},
        {"two whole packets, then the next message",
         {out_transfer(4, two, true), out_transfer(5, "*OPC?\n", true)},
         512,
         {Kind::Message, Kind::Message},
         {two, "*OPC?\n"}},
        {"longer than one read", {out_transfer(6, big, true)}, 512, {Kind::Message}, {big}},
        {"full-speed packets",
         {out_transfer(6, big.substr(0, 1000), false), out_transfer(7, "!", true)},
         64,
         {Kind::Message},
         {big.substr(0, 1000) + "!"}},
        {"zero-length packets between transfers say nothing",
         {Bytes{}, out_transfer(8, "*RST\n", true), Bytes{}, in_request(9, 4096)},
         512,
         {Kind::Message, Kind::InRequest},
         {"*RST\n"}},
        {"a message without end waits", {out_transfer(10, "HALF", false)}, 512, {}, {}},
        {"an empty transfer ends a message",
         {out_transfer(11, "X", false), out_transfer(12, "", true)},
         512,
         {Kind::Message},
         {"X"}},
    };
    for (const auto &c : cases) {
        tmc::MessageAssembler assembler(1u << 20, c.packet);
        auto out = run(assembler, c.transfers, c.packet);
        EXPECT_EQ(out.kinds, c.kinds) << c.name;
        EXPECT_EQ(out.messages, c.messages) << c.name;
        std::size_t payload = 0;
        for (const auto &m : c.messages) payload += m.size();
        if (c.kinds.empty()) payload = 4;  // "HALF", counted though not complete
        EXPECT_EQ(out.payload, payload) << c.name;
    }
}

TEST(UsbtmcAssembler, RefusesBadTransfersAndRecovers) {
    Bytes bad_inverse = out_transfer(3, "*IDN?\n", true);
    bad_inverse[2] = 0x00;
    Bytes zero_tag = out_transfer(1, "*IDN?\n", true);
    zero_tag[1] = 0;
    zero_tag[2] = 0xff;
    Bytes term_char = in_request(4, 100);
    term_char[8] = tmc::kTermCharEnabled;
    Bytes announced_more = header(1, 5, 100, 1);  // says 100 bytes, sends 8
    announced_more.resize(20, 'x');
    struct {
        const char *name;
        Bytes transfer;
    } cases[] = {
        {"shorter than a header", Bytes(11, 1)},
        {"bTagInverse does not match", bad_inverse},
        {"bTag 0", zero_tag},
        {"unknown MsgID", header(3, 2, 4, 0)},
        {"vendor-specific, not offered", header(126, 2, 4, 1)},
        {"trigger, not offered", header(128, 2, 0, 0)},
        {"TermChar, not offered", term_char},
        {"shorter than announced", announced_more},
    };
    for (const auto &c : cases) {
        tmc::MessageAssembler assembler(1u << 20, 64);
        // A message half joined before the bad transfer is lost with it; the
        // next one comes through whole.
        auto out = run(assembler, {out_transfer(1, "LOST", false), c.transfer, out_transfer(6, "*IDN?\n", true)}, 64);
        EXPECT_EQ(out.kinds, (std::vector<Kind>{Kind::Refused, Kind::Message})) << c.name;
        EXPECT_EQ(out.messages, std::vector<std::string>{"*IDN?\n"}) << c.name;
    }
}

TEST(UsbtmcAssembler, TooLongMessageIsDroppedWhole) {
    tmc::MessageAssembler assembler(10, 512);
    auto out = run(
        assembler,
        {out_transfer(1, "123456", false), out_transfer(2, "789012", true), out_transfer(3, "0123456789", true)}, 512);
    EXPECT_EQ(out.kinds, (std::vector<Kind>{Kind::TooLong, Kind::Message}));
    EXPECT_EQ(out.messages, std::vector<std::string>{"0123456789"});
}

// What INITIATE_ABORT_BULK_OUT is checked against: the tag of the transfer
// in progress (each transfer of a message has its own) and its bytes so far.
TEST(UsbtmcAssembler, ShowsTheTransferInProgress) {
    tmc::MessageAssembler assembler(1u << 20, 64);
    EXPECT_FALSE(assembler.transfer_tag());
    auto first = out_transfer(7, "AB", false);
    EXPECT_TRUE(assembler.take(first).message_started);
    EXPECT_FALSE(assembler.transfer_tag());  // that transfer has ended
    EXPECT_TRUE(assembler.message_in_progress());

    auto second = out_transfer(8, std::string(200, 'c'), true);
    auto got = assembler.take(Bytes(second.begin(), second.begin() + 64));
    EXPECT_FALSE(got.message_started);
    EXPECT_EQ(got.payload, 52u);
    EXPECT_EQ(assembler.transfer_tag(), 8);
    EXPECT_EQ(assembler.transfer_received(), 52u);
    EXPECT_EQ(assembler.next_read(kLimit), 192u);  // 212 - 64 = 148 left, in whole packets

    assembler.reset();  // a clear
    EXPECT_FALSE(assembler.transfer_tag());
    EXPECT_FALSE(assembler.message_in_progress());
    auto after = assembler.take(out_transfer(9, "*CLS\n", true));
    EXPECT_EQ(after.kind, Kind::Message);
    EXPECT_TRUE(after.message_started);
    auto message = assembler.take_message();
    EXPECT_EQ(std::string(message.begin(), message.end()), "*CLS\n");
}

}  // namespace
