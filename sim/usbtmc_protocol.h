// The device's side of the USBTMC / USB488 protocol, without any I/O: bulk
// message headers, the size a bulk-in transfer takes on the wire and when it
// needs a terminating zero-length packet, and the class control requests.
// The FunctionFS device (usbtmc_device.cpp) feeds these from its endpoints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sim::usbtmc {

inline constexpr std::size_t kHeaderSize = 12;

// Bulk message ids (MsgID).
enum class MsgId : std::uint8_t {
    DevDepMsgOut = 1,
    RequestDevDepMsgIn = 2,  // on bulk-out; the reply DEV_DEP_MSG_IN has the same id
    VendorSpecificOut = 126,
    RequestVendorSpecificIn = 127,
    Trigger = 128,  // USB488
};

// bmTransferAttributes bits.
inline constexpr std::uint8_t kEndOfMessage = 0x01;     // DEV_DEP_MSG_OUT / _IN
inline constexpr std::uint8_t kTermCharEnabled = 0x02;  // REQUEST_DEV_DEP_MSG_IN

struct BulkOutHeader {
    MsgId id{};
    std::uint8_t tag = 0;
    std::uint32_t transfer_size = 0;
    std::uint8_t attributes = 0;
    std::uint8_t term_char = 0;
};

// Why a bulk-out header is refused; the device then halts bulk-out.
enum class HeaderFault {
    TooShort,        // fewer than 12 bytes at the start of a transfer
    TagInverse,      // bTagInverse is not the one's complement of bTag
    ZeroTag,         // bTag 0 is not allowed
    UnknownMessage,  // a MsgID this device does not take
};

std::variant<BulkOutHeader, HeaderFault> parse_bulk_out_header(std::span<const std::uint8_t> bytes);
std::string_view describe(HeaderFault fault);

std::array<std::uint8_t, kHeaderSize> encode_dev_dep_msg_in(std::uint8_t tag, std::uint32_t size, bool end_of_message);

// Header, payload and the alignment bytes that fill it to a multiple of 4.
constexpr std::size_t transfer_length(std::size_t payload) { return (kHeaderSize + payload + 3) & ~std::size_t{3}; }

// Whether a DEV_DEP_MSG_IN of `payload` bytes must be followed by a
// zero-length packet: the class rule for bulk-in, when its whole length on
// the wire (header, payload, alignment bytes) is a whole number of
// wMaxPacketSize packets, so that the transfer still ends with a short one.
bool needs_zero_length_packet(std::size_t payload, std::size_t max_packet);

// Class control requests (bRequest).
enum class Request : std::uint8_t {
    InitiateAbortBulkOut = 1,
    CheckAbortBulkOutStatus = 2,
    InitiateAbortBulkIn = 3,
    CheckAbortBulkInStatus = 4,
    InitiateClear = 5,
    CheckClearStatus = 6,
    GetCapabilities = 7,
    IndicatorPulse = 64,
    ReadStatusByte = 128,  // USB488
};

enum class Status : std::uint8_t {
    Success = 0x01,
    Pending = 0x02,
    InterruptInBusy = 0x20,
    Failed = 0x80,
    TransferNotInProgress = 0x81,
};

struct SetupPacket {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

// What the bulk side shows to control requests at this moment.
struct BulkView {
    std::optional<std::uint8_t> out_tag;  // a bulk-out transfer in progress
    std::uint32_t out_received = 0;       // its payload bytes so far
    std::optional<std::uint8_t> in_tag;   // a bulk-in transfer owed or in progress
    std::uint32_t in_sent = 0;            // its payload bytes so far
    bool in_endpoint_busy = false;        // a started transfer still waits in the bulk-in endpoint
    std::uint8_t status_byte = 0;         // IEEE 488.2 status byte
    bool clear_done = false;              // the last clear asked for has been carried out
    bool abort_out_done = false;
    bool abort_in_done = false;
};

// What the device must do besides answering.
enum class Action {
    None,
    Clear,         // drop the message being received and any reply
    AbortOut,      // drop the bulk-out transfer in progress
    AbortIn,       // drop the bulk-in transfer in progress
    Pulse,         // show the indicator
    NotifyStatus,  // send `notification` on interrupt-in
};

struct ControlReply {
    bool stall = false;
    std::vector<std::uint8_t> data;  // the data stage, at most wLength bytes
    Action action = Action::None;
    std::array<std::uint8_t, 2> notification{};
};

inline constexpr std::uint16_t kBcdUsbtmc = 0x0100;
inline constexpr std::uint16_t kBcdUsb488 = 0x0100;

// Class requests of one interface. Not thread-safe: one caller (the ep0 loop).
class ControlHandler {
public:
    explicit ControlHandler(bool interrupt_in)
        : interrupt_in_(interrupt_in) {}

    // A fault: INITIATE_CLEAR is answered STATUS_FAILED, as by a device that
    // cannot clear (the host's clear then fails).
    void refuse_clear(bool refuse) { refuse_clear_ = refuse; }

    ControlReply handle(const SetupPacket &setup, const BulkView &bulk);

    // An action asked for and not yet confirmed by the bulk side.
    bool clear_pending() const { return clear_pending_; }

    // A USB reset or a new configuration: a clear or abort under way ends
    // with the transfers it was about.
    void reset();

private:
    bool interrupt_in_;
    bool refuse_clear_ = false;
    bool clear_pending_ = false;
    bool abort_out_pending_ = false;
    bool abort_in_pending_ = false;
    std::uint32_t aborted_out_bytes_ = 0;
    std::uint32_t aborted_in_bytes_ = 0;
};

// GET_CAPABILITIES data: USBTMC interface with indicator pulse, no TermChar;
// USB488.2 interface, SCPI device, no trigger, no remote/local.
std::array<std::uint8_t, 24> capabilities();

}  // namespace sim::usbtmc
