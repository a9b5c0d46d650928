// One run of the USB fault campaign (tests/usb_vm/usb_campaign.cpp, inside
// scripts/usb-vm-test's virtual machine): an export and a file as in the
// socket campaign, with file sizes whose read-back ends on a USB packet
// boundary drawn often, and one fault of the USB instrument.
#pragma once

#include <cstdint>
#include <string>

#include "plan.h"

namespace campaign {

enum class UsbFault {
    None,
    StallIn,      // --usb-stall-in-at N
    Unplug,       // --usb-unplug-after BYTES
    RefuseClear,  // --usb-refuse-clear, with a stall half of the time
    LateReply,    // --reply-delay beyond the time-out
    MaxTransfer,  // --usb-max-transfer N
    WrongTag,     // --usb-wrong-tag-at N, --usb-wrong-tag-delay MS
};

const char *Name(UsbFault fault);

// Room for the largest file drawn (1 MiB and a little more) anywhere.
inline constexpr std::uint64_t kUsbFlashSize = 2u << 20;

struct UsbRunPlan {
    RunPlan transfer;  // transfer.options: the instrument's options, faults included
    UsbFault fault = UsbFault::None;

    std::string Describe() const;
};

UsbRunPlan DrawUsb(std::uint64_t seed, std::uint64_t run);

}  // namespace campaign
