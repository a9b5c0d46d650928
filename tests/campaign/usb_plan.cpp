#include "usb_plan.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace campaign {
namespace {

// The read-back of n bytes is a block "#<digits><count>" plus a line end.
std::uint64_t BlockOverhead(std::uint64_t n)
{
    return 3 + std::to_string(n).size();
}

// Lengths where a USB transfer ends on a packet boundary: a reply payload
// of 4096k-15 to 4096k-13 bytes (the driver's first transfer is full after
// the alignment bytes come off), 12 + n a multiple of 2048 (older drivers
// read in 2048-byte pieces), multiples of 512 (the packet size) and a read-
// back longer than 1 MiB that ends on such a length. Half of the time the
// file itself has that length, half of the time its read-back block does.
std::size_t UsbFileSize(Random &random, Export)
{
    const auto band = random.Between(0, 9);
    if (band >= 5) {
        return random.Chance(90) ? random.Between(1, 200000) : random.Between(200001, (1u << 20) + 8192);
    }
    std::uint64_t length = 0;
    switch (band) {
    case 0:
        length = 4096 * random.Between(1, 4) - random.Between(13, 15);
        break;
    case 1:
        length = 2048 * random.Between(1, 8) - 12 + random.Between(0, 1) * 24 - random.Between(0, 2);
        break;
    case 2:
        length = 512 * random.Between(1, 32) + random.Between(0, 24) - 12;
        break;
    case 3:
        length = (1u << 20) + 4096 * random.Between(0, 1) + 4082 - random.Between(0, 2);
        break;
    default:
        length = 4096 * random.Between(5, 64) - random.Between(13, 15);
        break;
    }
    if (random.Chance(50)) {
        length -= BlockOverhead(length);
    }
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, length));
}

std::uint64_t TransferLimit(Random &random)
{
    switch (random.Between(0, 4)) {
    case 0:
        return random.Between(1, 64);
    case 1:
        return 512 * random.Between(1, 16) + random.Between(0, 24) - 12;
    case 2:
        return random.Pick(std::vector<std::uint64_t>{2048, 4096, 65536});
    case 3:
        return 4096 * random.Between(1, 4) - random.Between(13, 15);
    default:
        return random.Between(1, 70000);
    }
}

}  // namespace

const char *Name(UsbFault fault)
{
    switch (fault) {
    case UsbFault::None:
        return "none";
    case UsbFault::StallIn:
        return "stall-in";
    case UsbFault::Unplug:
        return "unplug";
    case UsbFault::RefuseClear:
        return "refuse-clear";
    case UsbFault::LateReply:
        return "reply-delay-timeout";
    case UsbFault::MaxTransfer:
        return "max-transfer";
    case UsbFault::WrongTag:
        return "wrong-tag";
    }
    return "?";
}

UsbRunPlan DrawUsb(std::uint64_t seed, std::uint64_t run)
{
    Random random = Random::ForRun(seed, run);
    UsbRunPlan usb;
    RunPlan &plan = usb.transfer;
    plan.seed = seed;
    plan.run = run;
    plan.flash_size = kUsbFlashSize;
    const std::uint64_t blocks = DrawTransfer(random, plan, &UsbFileSize);
    const std::uint64_t size = plan.file.size();
    const std::uint64_t replies = Replies(plan, blocks);
    auto add = [&](std::string option, std::string value) {
        plan.options.push_back(std::move(option));
        plan.options.push_back(std::move(value));
    };

    std::chrono::milliseconds extra{0};
    // Out of 100: waiting out the time-out costs two of them in the emulated
    // machine, so that fault is drawn less often than the others.
    const auto roll = random.Between(0, 99);
    usb.fault = roll < 8    ? UsbFault::None
                : roll < 26 ? UsbFault::StallIn
                : roll < 44 ? UsbFault::Unplug
                : roll < 56 ? UsbFault::RefuseClear
                : roll < 61 ? UsbFault::LateReply
                : roll < 80 ? UsbFault::MaxTransfer
                            : UsbFault::WrongTag;
    switch (usb.fault) {
    case UsbFault::None:
        break;
    case UsbFault::StallIn:
        add("--usb-stall-in-at", std::to_string(random.Between(1, replies)));
        break;
    case UsbFault::Unplug: {
        // A byte the export surely sends (the file, or FlashWrite's first
        // commands), so that it comes out; never below the few bytes the
        // new connection after plugging back in sends.
        const std::uint64_t sure = plan.which == Export::FlashWrite ? 60 : std::max<std::uint64_t>(60, size);
        add("--usb-unplug-after",
            std::to_string(random.Chance(20) ? random.Between(20, std::min<std::uint64_t>(sure, 300))
                                             : random.Between(20, sure)));
        break;
    }
    case UsbFault::RefuseClear:
        plan.options.push_back("--usb-refuse-clear");
        if (random.Chance(50)) {
            add("--usb-stall-in-at", std::to_string(random.Between(1, replies)));
        }
        break;
    case UsbFault::LateReply:
        plan.reply_delay = kCommandTimeOut + std::chrono::milliseconds(random.Between(1500, 3000));
        add("--reply-delay", std::to_string(plan.reply_delay.count()));
        plan.may_time_out = true;
        break;
    case UsbFault::MaxTransfer: {
        // The emulated machine takes some milliseconds for each transfer:
        // a long read-back is split into a few thousand at most.
        std::uint64_t limit = TransferLimit(random);
        if (size / limit > 2000) {
            limit = 4096 * random.Between(1, 16) - random.Between(0, 15);
        }
        add("--usb-max-transfer", std::to_string(limit));
        extra = std::chrono::milliseconds(10 * (size / limit));
        break;
    }
    case UsbFault::WrongTag:
        add("--usb-wrong-tag-at", std::to_string(random.Between(1, replies)));
        add("--usb-wrong-tag-delay", std::to_string(random.Between(0, 3000)));
        plan.may_time_out = true;
        break;
    }
    // The emulated machine moves some hundreds of kilobytes a second through
    // the driver and runs the instrument beside it: the file goes across,
    // back, and through the flash or storage.
    plan.allowance = std::chrono::milliseconds(20000 + 3 * size / 50) + extra;
    return usb;
}

std::string UsbRunPlan::Describe() const
{
    std::ostringstream out;
    out << transfer.DescribeTransfer() << "; USB fault " << Name(fault);
    for (std::size_t i = 2; i < transfer.options.size(); ++i) {
        out << " " << transfer.options[i];
    }
    return out.str();
}

}  // namespace campaign
