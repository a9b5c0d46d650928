/*
 * Checks and builds the bytes of USBTMC bulk headers and answers the class control requests, all
 * without I/O. A control request comes in as a SetupPacket together with a BulkView of the bulk
 * side at that moment, and goes out as a ControlReply whose action the caller must carry out.
 * Clears and aborts take two steps: the INITIATE request marks one as pending, and the CHECK
 * request reports Pending until the view shows it finished. The pending flags and the saved byte
 * counts are what ties the two steps together.
 */
#include "sim/usbtmc_protocol.h"

namespace sim::usbtmc {
namespace {

// Fields of the setup packet's request type. For example 0xa1 is device to host (0x80), class
// (0x20), interface (0x01), and 0xa2 is the same for an endpoint.
constexpr std::uint8_t kDirIn = 0x80;
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeClass = 0x20;
constexpr std::uint8_t kRecipientMask = 0x1f;
constexpr std::uint8_t kRecipientInterface = 0x01;
constexpr std::uint8_t kRecipientEndpoint = 0x02;

void put_le32(std::uint8_t *at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

ControlReply answer(std::initializer_list<std::uint8_t> bytes, Action action = Action::None) {
    ControlReply reply;
    reply.data.assign(bytes);
    reply.action = action;
    return reply;
}

// handle() stalls before it touches any pending flag, so a refused request changes no state and
// asks for no action.
ControlReply stall() {
    ControlReply reply;
    reply.stall = true;
    return reply;
}

// The eight-byte answer of both abort checks: status, one request-specific byte, two zero bytes,
// then the count with its low byte first.
ControlReply check_status(Status status, std::uint8_t second, std::uint32_t count) {
    ControlReply reply;
    reply.data.assign(8, 0);
    reply.data[0] = static_cast<std::uint8_t>(status);
    reply.data[1] = second;
    put_le32(reply.data.data() + 4, count);
    return reply;
}

}  // namespace

std::variant<BulkOutHeader, HeaderFault> parse_bulk_out_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return HeaderFault::TooShort;
    BulkOutHeader header;
    header.tag = bytes[1];
    // The complement is taken as an int, so without the cast back to one byte it would never
    // match. Tag 0x05 needs 0xfa here. Tag 0 with 0xff passes this test and is caught by the next
    // one.
    if (static_cast<std::uint8_t>(~bytes[1]) != bytes[2]) return HeaderFault::TagInverse;
    if (header.tag == 0) return HeaderFault::ZeroTag;
    switch (bytes[0]) {
    case static_cast<std::uint8_t>(MsgId::DevDepMsgOut):
    case static_cast<std::uint8_t>(MsgId::RequestDevDepMsgIn):
    case static_cast<std::uint8_t>(MsgId::VendorSpecificOut):
    case static_cast<std::uint8_t>(MsgId::RequestVendorSpecificIn):
    case static_cast<std::uint8_t>(MsgId::Trigger):
        header.id = static_cast<MsgId>(bytes[0]);
        break;
    default:
        return HeaderFault::UnknownMessage;
    }
    // A trigger carries no size or attributes, so those fields keep their zero defaults. For the
    // other messages the size is little-endian: bytes 00 02 00 00 give 512.
    if (header.id != MsgId::Trigger) {
        header.transfer_size = static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
                               static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
        header.attributes = bytes[8];
        header.term_char = bytes[9];
    }
    return header;
}

std::string_view describe(HeaderFault fault) {
    switch (fault) {
    case HeaderFault::TooShort:
        return "transfer shorter than a header";
    case HeaderFault::TagInverse:
        return "bTagInverse does not match bTag";
    case HeaderFault::ZeroTag:
        return "bTag 0";
    case HeaderFault::UnknownMessage:
        return "unknown MsgID";
    }
    return "bad header";
}

std::array<std::uint8_t, kHeaderSize> encode_dev_dep_msg_in(std::uint8_t tag, std::uint32_t size, bool end_of_message) {
    std::array<std::uint8_t, kHeaderSize> header{};
    header[0] = static_cast<std::uint8_t>(MsgId::RequestDevDepMsgIn);
    header[1] = tag;
    header[2] = static_cast<std::uint8_t>(~tag);
    put_le32(header.data() + 4, size);
    header[8] = end_of_message ? kEndOfMessage : 0;
    return header;
}

// With 512-byte packets, a payload of 497 to 500 bytes makes exactly 512 on the wire after the
// header and alignment, so it needs the extra packet; 496 makes 508 and 501 makes 516, which end
// short by themselves. A packet size of 0 answers false and avoids dividing by zero.
bool needs_zero_length_packet(std::size_t payload, std::size_t max_packet) {
    return max_packet != 0 && transfer_length(payload) % max_packet == 0;
}

std::array<std::uint8_t, 24> capabilities() {
    std::array<std::uint8_t, 24> data{};
    data[0] = static_cast<std::uint8_t>(Status::Success);
    data[2] = static_cast<std::uint8_t>(kBcdUsbtmc);
    data[3] = static_cast<std::uint8_t>(kBcdUsbtmc >> 8);
    data[4] = 0x04;  // accepts INDICATOR_PULSE; talks and listens
    data[5] = 0x00;  // no TermChar
    data[12] = static_cast<std::uint8_t>(kBcdUsb488);
    data[13] = static_cast<std::uint8_t>(kBcdUsb488 >> 8);
    data[14] = 0x04;  // USB488.2 interface; no REN_CONTROL, no TRIGGER
    data[15] = 0x08;  // SCPI commands; no SR1, RL1, DT1
    return data;
}

// Decides from the setup packet, the view and its own flags. It never acts on the bulk side
// itself, so a caller that ignores the returned action leaves a clear or abort pending.
ControlReply ControlHandler::handle(const SetupPacket &setup, const BulkView &bulk) {
    const std::uint8_t recipient = setup.request_type & kRecipientMask;
    if ((setup.request_type & kDirIn) == 0 || (setup.request_type & kTypeMask) != kTypeClass) return stall();
    // The length must match exactly; a shorter or longer data stage is stalled, not cut or padded.
    auto wants = [&](std::uint8_t to, std::uint16_t length) { return recipient == to && setup.length == length; };
    const auto tag = static_cast<std::uint8_t>(setup.value & 0xff);

    switch (static_cast<Request>(setup.request)) {
    case Request::GetCapabilities: {
        if (!wants(kRecipientInterface, 24)) return stall();
        auto caps = capabilities();
        ControlReply reply;
        reply.data.assign(caps.begin(), caps.end());
        return reply;
    }
    case Request::IndicatorPulse:
        if (!wants(kRecipientInterface, 1)) return stall();
        return answer({static_cast<std::uint8_t>(Status::Success)}, Action::Pulse);

    case Request::InitiateClear:
        if (!wants(kRecipientInterface, 1)) return stall();
        if (refuse_clear_) return answer({static_cast<std::uint8_t>(Status::Failed)});
        clear_pending_ = true;
        // A clear drops the transfers in both directions, so aborts still pending have nothing
        // left to wait for.
        abort_out_pending_ = abort_in_pending_ = false;
        return answer({static_cast<std::uint8_t>(Status::Success)}, Action::Clear);

    case Request::CheckClearStatus: {
        if (!wants(kRecipientInterface, 2)) return stall();
        // Stays pending until the bulk side has cleared and the bulk-in endpoint is empty. Each
        // Pending answer asks for the clear again, unlike the abort checks, which return no
        // action. With no clear pending the answer is Success.
        if (clear_pending_ && (!bulk.clear_done || bulk.in_endpoint_busy)) {
            // bmClear bit 0: the host must read bulk-in up to a short
            // packet (what was already in the endpoint), then ask again.
            const std::uint8_t fifo = bulk.in_endpoint_busy ? 1 : 0;
            return answer({static_cast<std::uint8_t>(Status::Pending), fifo}, Action::Clear);
        }
        clear_pending_ = false;
        return answer({static_cast<std::uint8_t>(Status::Success), 0});
    }

    case Request::InitiateAbortBulkOut: {
        if (!wants(kRecipientEndpoint, 2)) return stall();
        if (!bulk.out_tag) return answer({static_cast<std::uint8_t>(Status::Failed), tag});
        // When another transfer is running, the host is told its tag: an abort for tag 9 while 7
        // is in progress gets 0x81 and 7.
        if (*bulk.out_tag != tag)
            return answer({static_cast<std::uint8_t>(Status::TransferNotInProgress), *bulk.out_tag});
        abort_out_pending_ = true;
        // The count is saved now because the abort drops the transfer, while the later CHECK
        // requests must still report how far it got.
        aborted_out_bytes_ = bulk.out_received;
        return answer({static_cast<std::uint8_t>(Status::Success), tag}, Action::AbortOut);
    }
    case Request::CheckAbortBulkOutStatus: {
        if (!wants(kRecipientEndpoint, 8)) return stall();
        // Only reports: the abort was started by its INITIATE request.
        if (abort_out_pending_ && !bulk.abort_out_done) return check_status(Status::Pending, 0, aborted_out_bytes_);
        abort_out_pending_ = false;
        return check_status(Status::Success, 0, aborted_out_bytes_);
    }

    case Request::InitiateAbortBulkIn: {
        if (!wants(kRecipientEndpoint, 2)) return stall();
        if (!bulk.in_tag) return answer({static_cast<std::uint8_t>(Status::Failed), tag});
        if (*bulk.in_tag != tag)
            return answer({static_cast<std::uint8_t>(Status::TransferNotInProgress), *bulk.in_tag});
        abort_in_pending_ = true;
        aborted_in_bytes_ = bulk.in_sent;
        return answer({static_cast<std::uint8_t>(Status::Success), tag}, Action::AbortIn);
    }
    case Request::CheckAbortBulkInStatus: {
        if (!wants(kRecipientEndpoint, 8)) return stall();
        // Needs both the abort done and the endpoint empty; a reply already queued there would
        // otherwise be read as part of the next one.
        if (abort_in_pending_ && (!bulk.abort_in_done || bulk.in_endpoint_busy)) {
            // bmAbortBulkIn bit 0: data left in the endpoint to read out.
            // Only reports, like the bulk-out check.
            return check_status(Status::Pending, bulk.in_endpoint_busy ? 1 : 0, aborted_in_bytes_);
        }
        abort_in_pending_ = false;
        return check_status(Status::Success, 0, aborted_in_bytes_);
    }

    case Request::ReadStatusByte: {
        if (!wants(kRecipientInterface, 3)) return stall();
        // USB488: bTag 2 to 127.
        if (tag < 2 || tag > 127) return stall();
        // With an interrupt endpoint the status byte travels only in the notification, and the
        // control answer holds 0 in its place. The notification's first byte is the tag with bit 7
        // set, so tag 5 becomes 0x85; the limit of 127 keeps that bit free.
        if (!interrupt_in_) return answer({static_cast<std::uint8_t>(Status::Success), tag, bulk.status_byte});
        ControlReply reply = answer({static_cast<std::uint8_t>(Status::Success), tag, 0}, Action::NotifyStatus);
        reply.notification = {static_cast<std::uint8_t>(0x80 | tag), bulk.status_byte};
        return reply;
    }
    }
    return stall();
}

// Afterwards a CHECK request answers Success with a count of 0. The refuse_clear() setting is
// kept.
void ControlHandler::reset() {
    clear_pending_ = abort_out_pending_ = abort_in_pending_ = false;
    aborted_out_bytes_ = aborted_in_bytes_ = 0;
}

}  // namespace sim::usbtmc
