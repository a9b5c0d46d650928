// What the campaign accepts an instrument to hold after a failed flash write:
// a power cut may leave part of the file, a living instrument may not.
#include <gtest/gtest.h>

#include "promise.h"

namespace {

using campaign::Bytes;

TEST(CheckHoldings, FlashWriteThatFailed)
{
    campaign::RunPlan plan;
    plan.which = campaign::Export::FlashWrite;
    plan.flash_size = 64;
    plan.flash_write_offset = 16;
    plan.file = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes erased(plan.flash_size, 0xFF);
    Bytes whole = erased;
    std::copy(plan.file.begin(), plan.file.end(), whole.begin() + 16);
    Bytes part = erased;
    std::copy(plan.file.begin(), plan.file.begin() + 3, part.begin() + 16);
    Bytes foreign = part;
    foreign[40] = 0;

    const struct {
        const char *name;
        const Bytes &flash;
        bool killed;
        bool accepted;
    } cases[] = {
        {"erased, alive", erased, false, true},    {"whole, alive", whole, false, true},
        {"part, alive", part, false, false},       {"erased, killed", erased, true, true},
        {"part, killed", part, true, true},        {"whole, killed", whole, true, true},
        {"foreign, killed", foreign, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> violations;
        campaign::CheckHoldings(plan, -31, c.flash, {{"fw/image.bin", plan.file}}, {.killed = c.killed}, violations);
        EXPECT_EQ(violations.empty(), c.accepted) << (violations.empty() ? "" : violations.front());
    }
}

}  // namespace
