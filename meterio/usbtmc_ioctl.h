// The usbtmc driver's ioctls this link uses. Kernel headers older than the
// oldest driver we support lack some of them; their numbers are fixed by the
// driver's user interface, so they are spelled out here for such builds.
#pragma once

#include <linux/usb/tmc.h>
#include <sys/ioctl.h>

#include <cstdint>

#ifndef USBTMC_IOC_NR
#define USBTMC_IOC_NR 91
#endif
#ifndef USBTMC_IOCTL_CLEAR
#define USBTMC_IOCTL_CLEAR _IO(USBTMC_IOC_NR, 2)
#endif
#ifndef USBTMC_IOCTL_CLEAR_OUT_HALT
#define USBTMC_IOCTL_CLEAR_OUT_HALT _IO(USBTMC_IOC_NR, 6)
#endif
#ifndef USBTMC_IOCTL_CLEAR_IN_HALT
#define USBTMC_IOCTL_CLEAR_IN_HALT _IO(USBTMC_IOC_NR, 7)
#endif
// From Linux 4.19.
#ifndef USBTMC_IOCTL_GET_TIMEOUT
#define USBTMC_IOCTL_GET_TIMEOUT _IOR(USBTMC_IOC_NR, 9, __u32)
#endif
#ifndef USBTMC_IOCTL_SET_TIMEOUT
#define USBTMC_IOCTL_SET_TIMEOUT _IOW(USBTMC_IOC_NR, 10, __u32)
#endif
#ifndef USBTMC_IOCTL_EOM_ENABLE
#define USBTMC_IOCTL_EOM_ENABLE _IOW(USBTMC_IOC_NR, 11, __u8)
#endif
// From Linux 4.20, together with one in-transfer per read().
#ifndef USBTMC_IOCTL_API_VERSION
#define USBTMC_IOCTL_API_VERSION _IOR(USBTMC_IOC_NR, 16, __u32)
#endif
#ifndef USBTMC_IOCTL_MSG_IN_ATTR
#define USBTMC_IOCTL_MSG_IN_ATTR _IOR(USBTMC_IOC_NR, 24, __u8)
#endif
// USBTMC_IOCTL_CTRL_REQUEST (a control request of our own making) and
// USBTMC_IOCTL_READ (bulk-IN read without a request) come from the header:
// their argument structures are part of it.

namespace meterio {

// Bit 0 of the DEV_DEP_MSG_IN attributes: the transfer ended the message.
inline constexpr std::uint8_t kUsbtmcEndOfMessage = 0x01;

// The driver refuses time-outs below this many milliseconds.
inline constexpr std::uint32_t kUsbtmcMinTimeoutMs = 100;

// USBTMC class requests and their status values.
inline constexpr std::uint8_t kUsbtmcInitiateClear = 5;
inline constexpr std::uint8_t kUsbtmcCheckClearStatus = 6;
inline constexpr std::uint8_t kUsbtmcStatusSuccess = 0x01;
inline constexpr std::uint8_t kUsbtmcStatusPending = 0x02;
// Device-to-host, class request, addressed to an interface.
inline constexpr std::uint8_t kUsbtmcInterfaceRequestIn = 0xa1;

}  // namespace meterio
