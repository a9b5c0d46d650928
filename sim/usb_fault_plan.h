// The USB device's faults on the reply side, decided by the number of the
// reply transfer alone (DEV_DEP_MSG_IN, counted from 1 since the program
// started), so that a campaign run that names a transfer always hits the
// same one, whatever the timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sim {

struct UsbFaultPlan {
    std::optional<std::uint64_t> stall_in_at;   // halt bulk-in instead of the N-th DEV_DEP_MSG_IN
    std::optional<std::uint64_t> wrong_tag_at;  // the N-th DEV_DEP_MSG_IN carries a stale bTag, late
    std::chrono::milliseconds wrong_tag_delay{1000};
};

// What becomes of one reply transfer.
struct InTransferFault {
    bool stall = false;                  // a halt answers the request; the reply stays for the next one
    std::optional<std::uint8_t> tag;     // a bTag other than the one asked for
    std::chrono::milliseconds delay{0};  // sent this much later
};

// `asked_tag`: the request's bTag; `last_tag`: the one before it, which an
// instrument answering a request the host gave up on would still carry.
InTransferFault in_transfer_fault(const UsbFaultPlan &plan, std::uint64_t transfer, std::uint8_t asked_tag,
                                  std::optional<std::uint8_t> last_tag);

}  // namespace sim
