// Bulk-out of a USBTMC device without any I/O: the reads of the endpoint go
// in, transfers are told apart by their headers, and the DEV_DEP_MSG_OUT
// transfers of one message are joined until the one with end-of-message.
// In-requests (REQUEST_DEV_DEP_MSG_IN) and refusals come out as they
// arrive. The FunctionFS device (usbtmc_device.cpp) reads as much as
// next_read() says and hands each read to take().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/usbtmc_protocol.h"

namespace sim::usbtmc {

// What one read of bulk-out amounted to.
struct Received {
    enum class Kind {
        None,       // part of a transfer, or a zero-length packet between transfers
        Message,    // a whole message is ready: take_message()
        TooLong,    // a message ended that was longer than the limit; it is gone
        InRequest,  // REQUEST_DEV_DEP_MSG_IN: `header` holds its tag and size
        Refused,    // bulk-out must be halted: `refusal` says why; the transfer is gone
    };
    Kind kind = Kind::None;
    std::size_t payload = 0;         // message bytes taken in by this read
    bool message_started = false;    // the first transfer of a new message began in this read
    std::size_t transfer_ended = 0;  // bytes on the wire of a transfer that ended in this read, else 0
    BulkOutHeader header;            // of the transfer this read began or ended
    std::string refusal;
};

class MessageAssembler {
public:
    // A message longer than `max_message` bytes is dropped whole (TooLong).
    // `max_packet`: wMaxPacketSize of bulk-out, to see a transfer that the
    // host ends early with a short packet.
    MessageAssembler(std::size_t max_message, std::size_t max_packet);

    // How many bytes the next read should ask for, at most `limit` (a
    // multiple of max_packet): one packet between transfers, so that a
    // transfer of whole packets never runs into the next one; within a
    // transfer what is left of it, in whole packets.
    std::size_t next_read(std::size_t limit) const;

    // One read's bytes.
    Received take(std::span<const std::uint8_t> bytes);

    // The message after Kind::Message; empties it.
    std::vector<std::uint8_t> take_message();

    // Drops the transfer in progress and the message being joined (a clear,
    // an abort of bulk-out, a refused transfer).
    void reset();

    // The DEV_DEP_MSG_OUT transfer in progress, and its payload bytes so far.
    std::optional<std::uint8_t> transfer_tag() const;
    std::uint32_t transfer_received() const { return transfer_received_; }
    bool message_in_progress() const { return message_started_; }

private:
    Received start_transfer(std::span<const std::uint8_t> bytes);
    void take_payload(std::span<const std::uint8_t> data, Received &out);
    void end_transfer(Received &out);
    Received refuse(std::string why);

    std::size_t max_message_;
    std::size_t max_packet_;

    bool in_transfer_ = false;
    BulkOutHeader header_;
    std::size_t wire_left_ = 0;     // bytes of the transfer still to come, alignment included
    std::size_t payload_left_ = 0;  // of them, payload
    std::uint32_t transfer_received_ = 0;

    std::vector<std::uint8_t> message_;
    bool message_started_ = false;
    bool overrun_ = false;
};

}  // namespace sim::usbtmc
