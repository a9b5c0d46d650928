// The reply-length sweep of usb-vm-checks (see length_sweep.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace usbvm {

// Replies of every length around each multiple of 512 bytes up to 16 KiB,
// as text and as read-back blocks, each followed by *IDN?, and downloads
// whose read-back ends on the lengths that end with a zero-length packet;
// against the device as it sends what was asked and with transfer limits
// of 2048, 4096 and 65536 bytes. Uses both controllers (dummy_udc.0, .1).
void length_sweep(const std::string &sim, const std::filesystem::path &work);

}  // namespace usbvm
