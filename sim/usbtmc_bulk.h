// The bulk endpoints of the USB device (sim/usbtmc_device.h) for one period
// the host has the interface enabled: what came in on bulk-out, the reply
// going out on bulk-in and the in-request waiting for it. Driven by the
// device's poll loop on its one thread: completions of the endpoint
// requests (sim/ffs_endpoint_io.h) come in, and pump() starts what is due.
// Shared by usbtmc_device.cpp and usbtmc_bulk.cpp; not for other users.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/ffs_endpoint_io.h"
#include "sim/reply_session.h"
#include "sim/usbtmc_assembler.h"
#include "sim/usbtmc_device.h"

namespace sim {

struct UsbtmcDevice::Bulk {
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kChunk = 64 * 1024;  // per endpoint request; a multiple of every packet size

    // `reading`: a read of an earlier period was adopted and is still out.
    Bulk(UsbtmcDevice &owner, std::uint64_t period, std::size_t packet, std::size_t longest, bool reading);

    // Endpoint requests of this period that completed.
    void completed(const EndpointIo::Completion &done);
    // Starts what is due at `now`: the next bulk-out read, a reply for a
    // waiting in-request, a held-back transfer whose time has come.
    void pump(Clock::time_point now);
    // When pump() has something to start without any I/O completing.
    std::optional<Clock::time_point> deadline() const;

    // Class requests on the control endpoint, carried out at once.
    void clear();
    void abort_out();
    void abort_in();
    // What the host sees of the bulk side in status requests.
    void fill(usbtmc::BulkView &view) const;
    // The host ended the period (reset, new configuration, unplugging).
    void end();

private:
    // Bulk-in: one transfer at a time, held back until due (reply delay,
    // pacing) and then written piece by piece, one piece in flight.
    enum class Slot { Idle, Held, Writing };
    struct InTransfer {
        EndpointIo::Bytes bytes;  // header, payload, alignment; none: a lone zero-length packet
        std::size_t payload = 0;
        bool zero_length_packet = false;
        bool held = false;  // its time had not come when it was queued
        Clock::time_point due{};
        LinkRequest after = LinkRequest::None;  // once the host has it
    };

    void queue(InTransfer t);
    void cancel_in(bool short_packet_owed);
    void start_writing();
    void write_next();
    void finish_transfer(bool whole);
    void close_transfer(bool whole);
    void write_done(long result);
    void in_failed(long result);
    std::size_t transfer_size() const { return outgoing_.bytes ? outgoing_.bytes->size() : 0; }

    void read_done(const EndpointIo::Completion &done);
    void drop_read();
    void count_received(std::size_t n);
    void take_request(const usbtmc::BulkOutHeader &header);
    void message_complete(std::vector<std::uint8_t> message);
    void send_reply(Clock::time_point now);
    void halt_bulk_out(std::string_view why);
    void halt_bulk_in();
    void forget_request();
    void reset_input();

    UsbtmcDevice &device_;
    Instrument &instrument_;
    std::uint64_t period_;
    std::size_t max_packet_;
    std::size_t max_message_;
    usbtmc::MessageAssembler input_;
    ReplySession session_;
    std::optional<std::uint8_t> request_tag_;  // of the request the session holds
    bool ended_ = false;                       // the endpoints went away under a request
    bool reading_ = false;                     // a bulk-out read is out

    Slot slot_ = Slot::Idle;
    InTransfer outgoing_;
    bool cancel_ = false;             // end the transfer after the piece in the endpoint
    bool cancel_short_owed_ = false;  // and end it with a short packet even if none of it went out
    bool started_ = false;            // a piece of it went into the endpoint
    bool open_ended_ = false;         // the last piece out ended on a packet boundary
    bool end_packet_out_ = false;     // the closing zero-length packet is in flight
    bool whole_ = false;              // ... after the whole transfer
    std::size_t sent_ = 0;
    std::size_t piece_ = 0;  // in flight

    // What status requests report.
    std::uint32_t in_sent_ = 0;
    int sending_tag_ = -1;  // the DEV_DEP_MSG_IN under way
    bool in_endpoint_busy_ = false;
};

}  // namespace sim
