/*
 * Pairs one stored reply with one waiting read request and hands out the reply in pieces. The
 * order for a message is begin_message(), execute(), then request() and take() until a piece has
 * end or cut set. Closing, rebooting and waiting are returned as values, and the times passed in
 * as now are the only clock used. The reply buffer is shared with the pieces, so its memory goes
 * back to the instrument when the last holder releases it.
 */
#include "sim/reply_session.h"

#include <algorithm>
#include <cstring>

#include "sim/trace.h"

namespace sim {

namespace {

ReplySession::LinkEffect closing(std::string why) {
    ReplySession::LinkEffect effect;
    effect.close = true;
    effect.why = std::move(why);
    return effect;
}

}  // namespace

ReplySession::ReplySession(Instrument &instrument, Note note)
    : instrument_(instrument),
      note_(std::move(note)) {}

ReplySession::~ReplySession() { release(reply_); }

void ReplySession::note(std::string_view text) const {
    if (note_) note_(text);
}

void ReplySession::release(Buffer &buffer) {
    // A count of 1 means that no piece still refers to the bytes, so the memory can be reused.
    // Otherwise this holder just lets go and a later release() recycles it.
    if (buffer && buffer.use_count() == 1) instrument_.recycle(std::move(*buffer));
    buffer.reset();
}

ReplySession::LinkEffect ReplySession::begin_message() {
    silent_ = false;
    request_.reset();
    if (!reply_) return {};
    release(reply_);
    instrument_.report(-410);
    note("reply dropped: new message before it was read");
    if (hang_up_after_reply_) return closing("hung up by fault: its reply was dropped");
    return {};
}

ReplySession::LinkEffect ReplySession::execute(std::span<const std::uint8_t> message, Clock::time_point now) {
    note("recv " + describe_message(message));
    Outcome outcome = instrument_.execute(message);
    for (const auto &event : outcome.events) note(event);
    // A broken connection comes before everything else in the outcome: a reply it may carry is
    // neither traced nor stored.
    if (outcome.close_connection) return closing("broken by fault");
    if (outcome.silent) {
        // Remembered so that request() does not queue -420 for a message that was refused on
        // purpose.
        silent_ = true;
        return {};
    }
    LinkEffect effect;
    effect.reboot = outcome.reboot;
    if (!outcome.reply.empty()) {
        note("send " + describe_message(outcome.reply));
        release(reply_);
        reply_ = std::make_shared<std::vector<std::uint8_t>>(std::move(outcome.reply));
        offset_ = 0;
        cut_at_ = outcome.cut_at;
        ready_at_ = now + instrument_.faults().reply_delay;
        hang_up_after_reply_ = outcome.hang_up;
    } else if (outcome.hang_up) {
        effect.close = true;
        effect.why = "hung up by fault after a message without reply";
    }
    return effect;
}

void ReplySession::message_too_long(std::size_t limit) {
    instrument_.report(-363, "message longer than " + std::to_string(limit) + " bytes");
    note("recv <message too long, dropped>");
}

void ReplySession::request(std::size_t size, std::optional<std::uint8_t> term_char) {
    request_ = Request{size, term_char};
    // The request stays waiting even after the error; begin_message(), clear(), drop_reply() or
    // forget_request() ends it.
    if (!reply_ && !silent_) {
        // Asked for a reply with none coming: the host will time out.
        instrument_.report(-420);
        note("read request without a reply");
    }
}

std::optional<ReplySession::Clock::time_point> ReplySession::ready_at() const {
    if (!reply_) return std::nullopt;
    return ready_at_;
}

std::optional<ReplySession::Piece> ReplySession::take(Clock::time_point now) {
    if (!request_ || !reply_ || now < ready_at_) return std::nullopt;
    const auto &reply = *reply_;
    std::size_t n = std::min(request_->size, reply.size() - offset_);
    bool term = false;
    if (request_->term_char) {
        const auto *start = reply.data() + offset_;
        if (const void *hit = std::memchr(start, *request_->term_char, n)) {
            // The termination character itself is part of the piece, hence the + 1.
            n = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - start) + 1;
            term = true;
        }
    }
    bool cut = false;
    // Overrides both other limits. With cut_at_ 100, offset_ 64 and room for 64 bytes, 128 passes
    // the cut and n becomes 36. Reaching the cut ends the reply, so offset_ cannot pass it and the
    // subtraction cannot wrap.
    if (cut_at_ && offset_ + n >= *cut_at_) {
        n = *cut_at_ - offset_;
        cut = true;
        term = false;
    }
    Piece piece;
    piece.data = reply_;
    piece.offset = offset_;
    piece.length = n;
    piece.cut = cut;
    piece.end = !cut && offset_ + n == reply.size();
    piece.term_char = term;
    piece.hang_up = piece.end && hang_up_after_reply_;
    offset_ += n;
    request_.reset();
    if (piece.end || piece.cut) {
        // Plain reset(), not release(): the piece shares the buffer, and the transport releases it
        // once sent.
        reply_.reset();  // the piece holds it now
        hang_up_after_reply_ = false;
    }
    return piece;
}

ReplySession::LinkEffect ReplySession::clear() {
    // Must be read before release() empties reply_.
    const bool hang_up = reply_ && hang_up_after_reply_;
    release(reply_);
    hang_up_after_reply_ = false;
    request_.reset();
    silent_ = false;
    if (hang_up) return closing("hung up by fault: its reply was cleared");
    return {};
}

void ReplySession::drop_reply() {
    release(reply_);
    hang_up_after_reply_ = false;
    request_.reset();
}

ReplySession::Clock::time_point ReplySession::paced_input(std::size_t wire_bytes, Clock::time_point now) {
    const auto &faults = instrument_.faults();
    if (faults.frame_latency.count() > 0 || faults.bytes_per_second > 0) {
        auto cost = faults.frame_latency;
        if (faults.bytes_per_second > 0)
            cost += std::chrono::milliseconds(wire_bytes * 1000ull / faults.bytes_per_second);
        // Costs add up while input is backed up, but idle time earns no credit. At 1000 bytes per
        // second, 500 bytes cost 500 ms plus the latency.
        input_free_at_ = std::max(input_free_at_, now) + cost;
    }
    return input_free_at_;
}

ReplySession::Clock::time_point ReplySession::paced_output(std::size_t wire_bytes, Clock::time_point now,
                                                           Clock::time_point earliest) {
    const auto &faults = instrument_.faults();
    // The latency counts from now, so it overlaps with earlier frames. With 10 ms latency and 1000
    // bytes per second, 500 bytes at 0 ms are due at 10 and keep the link busy until 510; a frame
    // at 20 is then due at 510, not 520.
    const auto due = std::max({now + faults.frame_latency, output_free_at_, earliest});
    output_free_at_ = due;
    if (faults.bytes_per_second > 0)
        output_free_at_ += std::chrono::milliseconds(wire_bytes * 1000ull / faults.bytes_per_second);
    return due;
}

}  // namespace sim
