#include "sim/usb_fault_plan.h"

namespace sim {

InTransferFault in_transfer_fault(const UsbFaultPlan &plan, std::uint64_t transfer, std::uint8_t asked_tag,
                                  std::optional<std::uint8_t> last_tag) {
    InTransferFault fault;
    if (plan.stall_in_at && transfer == *plan.stall_in_at) {
        fault.stall = true;
        return fault;
    }
    if (plan.wrong_tag_at && transfer == *plan.wrong_tag_at) {
        // bTag is 1 to 255: the next one when there was none before.
        fault.tag = last_tag && *last_tag != asked_tag ? *last_tag : static_cast<std::uint8_t>(asked_tag % 255 + 1);
        fault.delay = plan.wrong_tag_delay;
    }
    return fault;
}

}  // namespace sim
