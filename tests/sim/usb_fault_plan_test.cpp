// The USB device's reply-side faults: which reply transfer they hit, and
// the stale bTag a late reply carries.
#include <gtest/gtest.h>

#include "sim/usb_fault_plan.h"

namespace {

TEST(UsbFaultPlan, OnlyTheNamedTransferIsHit) {
    sim::UsbFaultPlan plan;
    plan.stall_in_at = 3;
    plan.wrong_tag_at = 5;
    plan.wrong_tag_delay = std::chrono::milliseconds(250);
    for (std::uint64_t transfer = 1; transfer <= 8; ++transfer) {
        const auto fault = sim::in_transfer_fault(plan, transfer, 7, 6);
        EXPECT_EQ(fault.stall, transfer == 3) << transfer;
        EXPECT_EQ(fault.tag.has_value(), transfer == 5) << transfer;
        EXPECT_EQ(fault.delay, std::chrono::milliseconds(transfer == 5 ? 250 : 0)) << transfer;
    }
    EXPECT_FALSE(sim::in_transfer_fault({}, 3, 7, 6).stall);  // no plan, no fault
}

// The late reply carries the previous request's bTag, or, when there is no
// other one, the next bTag (1 to 255, never 0).
TEST(UsbFaultPlan, ALateReplyCarriesAStaleTag) {
    sim::UsbFaultPlan plan;
    plan.wrong_tag_at = 1;
    struct {
        std::uint8_t asked;
        std::optional<std::uint8_t> last;
        std::uint8_t sent;
    } cases[] = {
        {7, 6, 6},
        {7, std::nullopt, 8},
        {7, 7, 8},  // the same request asked again: still a different tag
        {255, std::nullopt, 1},
        {254, 255, 255},
    };
    for (const auto &c : cases) {
        const auto fault = sim::in_transfer_fault(plan, 1, c.asked, c.last);
        ASSERT_TRUE(fault.tag) << int(c.asked);
        EXPECT_EQ(*fault.tag, c.sent) << int(c.asked);
        EXPECT_NE(*fault.tag, c.asked);
    }
}

}  // namespace
