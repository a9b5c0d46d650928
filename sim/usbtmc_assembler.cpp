/*
 * Puts messages to the device together from the bulk-out reads of a USBTMC link. When no transfer
 * is open, take hands the read to start_transfer, else it continues the open one; payload goes
 * through take_payload into message_, and end_transfer decides whether the message is whole. A
 * message may span several transfers, so message_ and overrun_ outlive a single one. After a
 * Message result the caller has to collect the bytes with take_message before the next message
 * begins, because new payload is appended to what is there.
 */
#include "sim/usbtmc_assembler.h"

#include <algorithm>

namespace sim::usbtmc {

// A packet size of 0 becomes 1, since next_read divides by it and the short-packet tests take a
// remainder.
MessageAssembler::MessageAssembler(std::size_t max_message, std::size_t max_packet)
    : max_message_(max_message),
      max_packet_(max_packet == 0 ? 1 : max_packet) {}

std::size_t MessageAssembler::next_read(std::size_t limit) const {
    if (!in_transfer_) return max_packet_;
    // Rounded up to whole packets: with 600 bytes left and 512-byte packets this gives 1024, so
    // the last packet has room even if it is full.
    std::size_t whole = (wire_left_ + max_packet_ - 1) / max_packet_ * max_packet_;
    return std::min(limit, whole);
}

std::optional<std::uint8_t> MessageAssembler::transfer_tag() const {
    if (!in_transfer_) return std::nullopt;
    return header_.tag;
}

void MessageAssembler::reset() {
    in_transfer_ = false;
    wire_left_ = payload_left_ = 0;
    transfer_received_ = 0;
    message_.clear();
    message_started_ = false;
    overrun_ = false;
}

std::vector<std::uint8_t> MessageAssembler::take_message() {
    std::vector<std::uint8_t> out;
    out.swap(message_);
    return out;
}

Received MessageAssembler::refuse(std::string why) {
    // The host must clear the halt; what came of the transfer is gone, the
    // message it belonged to too (it can no longer be whole).
    reset();
    Received out;
    out.kind = Received::Kind::Refused;
    out.refusal = std::move(why);
    return out;
}

Received MessageAssembler::take(std::span<const std::uint8_t> bytes) {
    if (!in_transfer_) return start_transfer(bytes);
    Received out;
    out.header = header_;
    std::size_t wire = std::min(bytes.size(), wire_left_);
    take_payload(bytes.first(std::min(wire, payload_left_)), out);
    wire_left_ -= wire;
    if (wire_left_ == 0) {
        end_transfer(out);
    } else if (bytes.empty() || bytes.size() % max_packet_ != 0) {
        // A short packet before the announced length: the host ended the transfer.
        return refuse("transfer shorter than its header announced");
    }
    return out;
}

Received MessageAssembler::start_transfer(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};  // a zero-length packet between transfers says nothing
    auto parsed = parse_bulk_out_header(bytes);
    if (auto *fault = std::get_if<HeaderFault>(&parsed)) return refuse(std::string(describe(*fault)));
    const auto header = std::get<BulkOutHeader>(parsed);
    Received out;
    out.header = header;
    switch (header.id) {
    case MsgId::DevDepMsgOut: {
        if (!message_started_) {
            // Set by the first transfer and cleared at the end of the message, so the start is
            // reported once however many transfers follow.
            message_started_ = true;
            out.message_started = true;
        }
        header_ = header;
        in_transfer_ = true;
        transfer_received_ = 0;
        const std::size_t total = transfer_length(header.transfer_size);
        const std::size_t wire = std::min(bytes.size(), total);
        // wire_left_ includes the padding after the payload, payload_left_ does not, so padding is
        // consumed without reaching the message.
        wire_left_ = total - wire;
        payload_left_ = header.transfer_size;
        take_payload(bytes.subspan(kHeaderSize, std::min(wire - kHeaderSize, payload_left_)), out);
        if (wire_left_ == 0) {
            end_transfer(out);
        } else if (bytes.size() % max_packet_ != 0) {
            return refuse("transfer shorter than its header announced");
        }
        return out;
    }
    case MsgId::RequestDevDepMsgIn:
        // No TermChar offered (GET_CAPABILITIES): a request for it is refused.
        if (header.attributes & kTermCharEnabled) return refuse("TermChar asked for, not offered");
        out.kind = Received::Kind::InRequest;
        out.transfer_ended = kHeaderSize;
        return out;
    default:
        // Vendor-specific and trigger messages: not offered by this
        // device (GET_CAPABILITIES), so refused.
        return refuse("message " + std::to_string(static_cast<int>(header.id)) + " not supported");
    }
}

void MessageAssembler::take_payload(std::span<const std::uint8_t> data, Received &out) {
    if (data.empty()) return;
    payload_left_ -= data.size();
    transfer_received_ += static_cast<std::uint32_t>(data.size());
    out.payload += data.size();
    // Past the limit the bytes are dropped but still counted, so the transfer is read to its end
    // and the message finishes as TooLong, not as a refusal.
    if (!overrun_ && message_.size() + data.size() > max_message_) {
        overrun_ = true;
        message_.clear();
        message_.shrink_to_fit();
    }
    if (!overrun_) message_.insert(message_.end(), data.begin(), data.end());
}

void MessageAssembler::end_transfer(Received &out) {
    in_transfer_ = false;
    out.transfer_ended = transfer_length(header_.transfer_size);
    // Without the end-of-message bit the next DevDepMsgOut continues this message, so message_,
    // message_started_ and overrun_ stay as they are.
    if (!(header_.attributes & kEndOfMessage)) return;
    message_started_ = false;
    if (overrun_) {
        overrun_ = false;
        message_.clear();
        out.kind = Received::Kind::TooLong;
        return;
    }
    out.kind = Received::Kind::Message;
}

}  // namespace sim::usbtmc
