// The reply session every transport shares: how replies are handed out to
// read requests, the query errors of IEEE 488.2, and the faults and pacing
// it turns into times and link actions. Time is given, never waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "sim/reply_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = sim::ReplySession::Clock;
using Piece = sim::ReplySession::Piece;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

std::string text(const Piece &piece) {
    auto b = piece.bytes();
    return {b.begin(), b.end()};
}

sim::CommandTrigger trigger(std::string_view spec) {
    std::string why;
    auto parsed = sim::parse_trigger(spec, false, why);
    EXPECT_TRUE(parsed) << why;
    return parsed.value_or(sim::CommandTrigger{});
}

class Session : public ::testing::Test {
protected:
    Session()
        : bench_(simtest::small_config(8192)) {
        bench_.run(":DUMPENABLE");
    }

    // Runs a whole message as a transport would.
    sim::ReplySession::LinkEffect send(std::string_view message) {
        auto begun = session_.begin_message();
        if (begun.close) return begun;
        return session_.execute(bytes(message), t0_);
    }

    // Requests of `size` until the message ends, the link is cut or nothing comes.
    std::vector<Piece> read_all(std::size_t size, std::optional<std::uint8_t> term = std::nullopt) {
        std::vector<Piece> pieces;
        for (;;) {
            session_.request(size, term);
            auto piece = session_.take(t0_);
            if (!piece) break;
            pieces.push_back(*piece);
            if (piece->end || piece->cut) break;
        }
        return pieces;
    }

    static std::string joined(const std::vector<Piece> &pieces) {
        std::string all;
        for (const auto &piece : pieces) all += text(piece);
        return all;
    }

    std::vector<int> errors() {
        session_.forget_request();
        return bench_.errors();
    }

    simtest::Bench bench_;
    sim::ReplySession session_{bench_.instrument};
    Clock::time_point t0_ = Clock::now();
};

// Replies around the buffer sizes hosts commonly read with, in pieces of
// those sizes: every piece within its request, only the last ends it.
TEST_F(Session, ReplyGoesOutInPiecesOfTheRequestedSizeAndOnlyTheLastEndsIt) {
    for (std::size_t length : {1u, 1012u, 1013u, 1014u, 4084u, 4085u, 4086u, 8000u}) {
        const std::string query = ":DUMPBIN? 0," + std::to_string(length) + ",BYTE,0";
        const std::string whole = bench_.run(query);
        for (std::size_t size : {1u, 7u, 1024u, 4096u, 1u << 20}) {
            SCOPED_TRACE(query + " read by " + std::to_string(size));
            ASSERT_FALSE(send(query).close);
            auto pieces = read_all(size);
            ASSERT_FALSE(pieces.empty());
            EXPECT_EQ(joined(pieces), whole);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                EXPECT_LE(pieces[i].length, size);
                EXPECT_EQ(pieces[i].end, i + 1 == pieces.size());
                if (i + 1 < pieces.size()) {
                    EXPECT_EQ(pieces[i].length, size);
                }
                EXPECT_FALSE(pieces[i].cut);
            }
            EXPECT_FALSE(session_.has_reply());
        }
    }
    EXPECT_EQ(errors(), std::vector<int>{});
}

TEST_F(Session, TerminationCharacterEndsAPieceEarlyAndTheMessageOnlyAtItsEnd) {
    send("*IDN?");
    auto pieces = read_all(1024, std::uint8_t{','});
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(text(pieces[0]), "KESTRALE,");
    EXPECT_TRUE(pieces[0].term_char);
    EXPECT_FALSE(pieces[0].end);
    EXPECT_EQ(text(pieces[3]), "1.04\n");
    EXPECT_FALSE(pieces[3].term_char);
    EXPECT_TRUE(pieces[3].end);

    // The size limit still applies before the character is reached.
    send("*IDN?");
    pieces = read_all(4, std::uint8_t{'\n'});
    EXPECT_EQ(text(pieces[0]), "KEST");
    EXPECT_FALSE(pieces[0].term_char);
    EXPECT_TRUE(pieces.back().term_char);
    EXPECT_TRUE(pieces.back().end);
}

// IEEE 488.2: a new message drops what the host has not read and says so;
// a reply read whole is not interrupted by the next message.
TEST_F(Session, NewMessageBeforeTheReplyIsReadWholeIsAnInterruptedQuery) {
    struct Case {
        const char *name;
        std::size_t read;  // bytes requested before the next message; 0: none
        std::vector<int> expected;
    };
    for (const Case &c :
         {Case{"never read", 0, {-410}}, Case{"partly read", 5, {-410}}, Case{"read whole", 1024, {}}}) {
        SCOPED_TRACE(c.name);
        send("*IDN?");
        if (c.read) {
            session_.request(c.read);
            ASSERT_TRUE(session_.take(t0_));
        }
        send(":DUMPENABLE");
        EXPECT_FALSE(session_.has_reply());
        EXPECT_EQ(errors(), c.expected);
    }
}

TEST_F(Session, ReadWithNoReplyComingIsUnterminatedOncePerRequestButNotAfterARefusal) {
    send(":DUMPENABLE");
    session_.request(64);
    EXPECT_FALSE(session_.take(t0_));
    session_.request(64);
    EXPECT_EQ(errors(), (std::vector<int>{-420, -420}));

    bench_.instrument.faults().refuse.push_back(trigger("*IDN?"));
    send("*IDN?");
    session_.request(64);
    EXPECT_FALSE(session_.take(t0_));
    EXPECT_EQ(errors(), std::vector<int>{});

    // A clear ends the refusal: the next empty read is unterminated again.
    EXPECT_FALSE(session_.clear().close);
    session_.request(64);
    EXPECT_EQ(errors(), std::vector<int>{-420});
}

TEST_F(Session, ClearDropsTheReplyWithoutAnError) {
    send("*IDN?");
    session_.request(3);
    ASSERT_TRUE(session_.take(t0_));
    session_.request(3);
    EXPECT_FALSE(session_.clear().close);
    EXPECT_FALSE(session_.has_reply());
    EXPECT_FALSE(session_.requested());
    EXPECT_FALSE(session_.take(t0_));
    send(":DUMPENABLE");
    EXPECT_EQ(errors(), std::vector<int>{});
}

// An aborted read drops what is left of the reply and the request, quietly
// and without ending the link even when the reply was to hang it up; unlike
// a clear it leaves a refusal in force.
TEST_F(Session, DroppedReplyGoesWithoutAnErrorOrAHangUp) {
    bench_.instrument.faults().hang_up_after.push_back(trigger("*IDN?"));
    send("*IDN?");
    session_.request(3);
    ASSERT_TRUE(session_.take(t0_));
    session_.request(3);
    session_.drop_reply();
    EXPECT_FALSE(session_.has_reply());
    EXPECT_FALSE(session_.requested());
    EXPECT_FALSE(session_.begin_message().close);  // the hang-up went with the reply
    EXPECT_EQ(errors(), std::vector<int>{});
    session_.request(3);  // nothing is coming any more
    EXPECT_EQ(errors(), std::vector<int>{-420});
    bench_.instrument.faults().hang_up_after.clear();

    bench_.instrument.faults().refuse.push_back(trigger("*IDN?"));
    send("*IDN?");
    session_.drop_reply();
    session_.request(3);
    EXPECT_EQ(errors(), std::vector<int>{});
}

// A read-back broken after k data bytes: the link breaks exactly there,
// also when k falls on a request's boundary or at the very first byte. A
// hang-up meant for the reply's end never comes: the break is first.
TEST_F(Session, CutReplyStopsAtItsByteWithoutEnd) {
    const std::string whole = bench_.run(":DUMPBIN? 0,100,BYTE,0");  // "#3100" + data + "\n"
    bench_.instrument.faults().hang_up_after.push_back(trigger(":DUMPBIN?"));
    for (std::uint64_t keep : {0u, 1u, 11u, 50u}) {
        for (std::size_t size : {1u, 16u, 1024u}) {
            SCOPED_TRACE("keep " + std::to_string(keep) + " read by " + std::to_string(size));
            bench_.instrument.faults().break_after = keep;
            send(":DUMPBIN? 0,100,BYTE,0");
            auto pieces = read_all(size);
            ASSERT_FALSE(pieces.empty());
            EXPECT_EQ(joined(pieces), whole.substr(0, 5 + keep));
            EXPECT_TRUE(pieces.back().cut);
            for (const auto &piece : pieces) EXPECT_FALSE(piece.end || piece.hang_up);
            EXPECT_FALSE(session_.has_reply());
        }
    }
}

TEST_F(Session, FaultsBecomeLinkActions) {
    auto &faults = bench_.instrument.faults();

    faults.break_at.push_back(trigger("*IDN?@2"));
    EXPECT_FALSE(send("*IDN?").close);
    EXPECT_TRUE(send("*IDN?").close);
    faults.break_at.clear();

    faults.hang_up_after.push_back(trigger("*IDN?"));
    faults.hang_up_after.push_back(trigger("*CLS"));
    EXPECT_TRUE(send("*CLS").close);  // no reply: at once
    EXPECT_FALSE(send("*IDN?").close);
    auto pieces = read_all(10);
    ASSERT_GT(pieces.size(), 1u);
    EXPECT_TRUE(pieces.back().hang_up);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_FALSE(pieces[i].hang_up);

    // The hang-up still comes when the reply goes another way.
    EXPECT_FALSE(send("*IDN?").close);
    EXPECT_TRUE(session_.clear().close);
    EXPECT_FALSE(send("*IDN?").close);
    EXPECT_TRUE(session_.begin_message().close);
    faults.hang_up_after.clear();

    auto effect = send(":REBOOT:REBOOT:REBOOT");
    EXPECT_TRUE(effect.reboot);
    EXPECT_FALSE(effect.close);
    // The reboot comes once the command has run, not once the message's
    // reply is read: the link drops that reply with the restart.
    effect = send("*IDN?;:REBOOT:REBOOT:REBOOT");
    EXPECT_TRUE(effect.reboot);
    EXPECT_TRUE(session_.has_reply());
}

TEST_F(Session, ReplyDelayAndPacingAreTimesForTheTransport) {
    auto &faults = bench_.instrument.faults();
    faults.reply_delay = 50ms;
    send("*IDN?");
    session_.request(1024);
    EXPECT_EQ(session_.ready_at(), t0_ + 50ms);
    EXPECT_FALSE(session_.take(t0_ + 49ms));
    EXPECT_TRUE(session_.take(t0_ + 50ms));
    EXPECT_FALSE(session_.ready_at());

    // Without pacing, input is never held back and output is due at once.
    EXPECT_LE(session_.paced_input(1000, t0_), t0_);
    EXPECT_EQ(session_.paced_output(1000, t0_), t0_);

    faults.frame_latency = 10ms;
    faults.bytes_per_second = 1000;
    EXPECT_EQ(session_.paced_input(100, t0_), t0_ + 110ms);
    EXPECT_EQ(session_.paced_input(100, t0_), t0_ + 220ms);  // queued behind the first
    EXPECT_EQ(session_.input_free_at(), t0_ + 220ms);
    const auto later = t0_ + 1s;
    EXPECT_EQ(session_.paced_output(100, later), later + 10ms);
    EXPECT_EQ(session_.paced_output(100, later), later + 110ms);  // after the first's bytes

    // Held back by the transport (a reply taken before its delay is over):
    // the link is busy after it all the same.
    const auto held = later + 1s;
    EXPECT_EQ(session_.paced_output(100, later, held), held);
    EXPECT_EQ(session_.paced_output(100, later), held + 100ms);
    EXPECT_EQ(session_.paced_output(100, held + 5s, held), held + 5s + 10ms);  // already past: no effect
}

}  // namespace
