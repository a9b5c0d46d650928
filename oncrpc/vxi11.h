// The numbers of the VXI-11 protocol (its RPCL, vxi11.x): programs,
// procedures, device errors, flags and read reasons, shared by the
// instrument's side and the link's.
#pragma once

#include <cstdint>

namespace oncrpc {

inline constexpr std::uint32_t kCoreProgram = 0x0607AF;
inline constexpr std::uint32_t kAbortProgram = 0x0607B0;
inline constexpr std::uint32_t kVxi11Version = 1;

enum class CoreProc : std::uint32_t {
    Null = 0,
    CreateLink = 10,
    DeviceWrite = 11,
    DeviceRead = 12,
    DeviceReadStb = 13,
    DeviceTrigger = 14,
    DeviceClear = 15,
    DeviceRemote = 16,
    DeviceLocal = 17,
    DeviceLock = 18,
    DeviceUnlock = 19,
    DeviceEnableSrq = 20,
    DeviceDocmd = 22,
    DestroyLink = 23,
    CreateIntrChan = 25,
    DestroyIntrChan = 26,
};
enum class AbortProc : std::uint32_t { Null = 0, DeviceAbort = 1 };

enum class DeviceError : std::int32_t {
    None = 0,
    Syntax = 1,
    NotAccessible = 3,
    InvalidLink = 4,
    Parameter = 5,
    NoChannel = 6,
    NotSupported = 8,
    OutOfResources = 9,
    Locked = 11,
    NoLock = 12,
    IoTimeout = 15,
    IoError = 17,
    InvalidAddress = 21,
    Abort = 23,
    ChannelEstablished = 29,
};

namespace vxi11_flags {
inline constexpr std::int32_t kWaitLock = 0x01;
inline constexpr std::int32_t kEnd = 0x08;
inline constexpr std::int32_t kTermCharSet = 0x80;
}  // namespace vxi11_flags

namespace vxi11_reason {
inline constexpr std::int32_t kRequestCount = 0x01;
inline constexpr std::int32_t kTermChar = 0x02;
inline constexpr std::int32_t kEnd = 0x04;
}  // namespace vxi11_reason

}  // namespace oncrpc
