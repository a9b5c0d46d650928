// One host's conversation with the instrument, without any I/O: what a
// message gets as its reply, how much of that reply one read request takes
// and whether it ends the message, and the faults and pacing of the link as
// values (times, what to do with the link) for the transport to carry out.
// Every transport (socket, LAN, USB) keeps one per link and only moves bytes.
//
// The query errors follow IEEE 488.2: a new message before the reply was
// read whole drops the rest of it and queues -410 (query interrupted); a
// read request with no reply coming queues -420 (query unterminated), once
// per request, and never for a message the instrument refused to answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/instrument.h"

namespace sim {

class ReplySession {
public:
    using Clock = std::chrono::steady_clock;
    // A reply's bytes, shared read-only with the pieces on their way out.
    using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
    using Note = std::function<void(std::string_view)>;

    // `note` receives a line for the trace for each thing worth telling.
    explicit ReplySession(Instrument &instrument, Note note = {});
    ~ReplySession();
    ReplySession(const ReplySession &) = delete;
    ReplySession &operator=(const ReplySession &) = delete;

    // What the link must do after a message began or ran, or after a clear.
    struct LinkEffect {
        bool close = false;   // close the link now, sending nothing more
        bool reboot = false;  // the instrument restarts after this message
        std::string why;      // for the trace, when closing
    };

    // The first bytes of a new message arrived: a waiting request and a
    // refusal are over; a reply not read whole is dropped (-410). Closes
    // when that reply was to be followed by a hang-up.
    LinkEffect begin_message();
    // A whole message: the instrument carries it out.
    LinkEffect execute(std::span<const std::uint8_t> message, Clock::time_point now);
    // A message longer than `limit` bytes ended; it was dropped (-363).
    void message_too_long(std::size_t limit);

    // A read request for up to `size` bytes (at least 1), ending early after
    // `term_char` when given. Queues -420 when no reply is coming.
    void request(std::size_t size, std::optional<std::uint8_t> term_char = std::nullopt);
    bool requested() const { return request_.has_value(); }
    void forget_request() { request_.reset(); }

    // When the waiting request can be answered (a reply exists): the reply
    // delay's end; nullopt while there is nothing to give.
    std::optional<Clock::time_point> ready_at() const;

    // The answer to the waiting request once ready_at() has come.
    struct Piece {
        Buffer data;  // holds the reply; hand it to release() when sent
        std::size_t offset = 0;
        std::size_t length = 0;
        bool end = false;        // ends the response message
        bool term_char = false;  // ended by the request's termination character
        bool cut = false;        // the link breaks after these bytes (fault): no end
        bool hang_up = false;    // the link closes once this last piece is sent (fault)
        std::span<const std::uint8_t> bytes() const { return std::span(*data).subspan(offset, length); }
    };
    std::optional<Piece> take(Clock::time_point now);

    // A device clear: message, reply, request and refusal dropped without
    // an error. Closes when the reply was to be followed by a hang-up.
    LinkEffect clear();
    // An aborted read (USBTMC's INITIATE_ABORT_BULK_IN): the reply and the
    // request are dropped without an error. Narrower than a clear: a
    // refusal stays, and so does the link, whatever fault the reply carried.
    void drop_reply();

    // A reply waits to be read (the status byte's message-available bit).
    bool has_reply() const { return reply_ != nullptr; }

    // A buffer whose bytes went out: the last holder hands the memory back
    // to the instrument for the next reply.
    void release(Buffer &buffer);

    // Pacing (faults' latency and bytes per second). Input: `wire_bytes`
    // just arrived; returns when the link reads again. Output: `wire_bytes`
    // are to go, not before `earliest` (a piece a transport takes early and
    // holds back itself: until the reply delay's end, or later by a fault);
    // returns when they may, and the link is busy after them.
    Clock::time_point paced_input(std::size_t wire_bytes, Clock::time_point now);
    Clock::time_point input_free_at() const { return input_free_at_; }
    Clock::time_point paced_output(std::size_t wire_bytes, Clock::time_point now, Clock::time_point earliest = {});

private:
    struct Request {
        std::size_t size = 0;
        std::optional<std::uint8_t> term_char;
    };
    void note(std::string_view text) const;

    Instrument &instrument_;
    Note note_;
    Buffer reply_;
    std::size_t offset_ = 0;
    std::optional<std::size_t> cut_at_;
    Clock::time_point ready_at_{};
    bool hang_up_after_reply_ = false;
    bool silent_ = false;
    std::optional<Request> request_;
    Clock::time_point input_free_at_{};
    Clock::time_point output_free_at_{};
};

}  // namespace sim
