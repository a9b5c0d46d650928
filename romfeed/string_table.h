// The library's message texts, looked up by number (3000 to 3020).
#pragma once

#include <cstdint>
#include <string_view>

namespace romfeed {

// Message numbers used by more than one step.
inline constexpr std::uint32_t kMsgPrepareSend = 3000;
inline constexpr std::uint32_t kMsgPrepareStatus = 3001;
inline constexpr std::uint32_t kMsgOpen = 3002;
inline constexpr std::uint32_t kMsgMemory = 3003;
inline constexpr std::uint32_t kMsgReadLength = 3004;
inline constexpr std::uint32_t kMsgCommandSend = 3005;
inline constexpr std::uint32_t kMsgCommandStatus = 3006;
inline constexpr std::uint32_t kMsgDataSend = 3007;
inline constexpr std::uint32_t kMsgDataStatus = 3008;
inline constexpr std::uint32_t kMsgReadBackPrepare = 3009;
inline constexpr std::uint32_t kMsgReadBackRequest = 3010;
inline constexpr std::uint32_t kMsgReadBackHeader = 3011;
inline constexpr std::uint32_t kMsgReadBackLength = 3012;
inline constexpr std::uint32_t kMsgReadBackData = 3013;
inline constexpr std::uint32_t kMsgVerify = 3014;
inline constexpr std::uint32_t kMsgFlashNameSend = 3015;
inline constexpr std::uint32_t kMsgFlashNameStatus = 3016;
inline constexpr std::uint32_t kMsgFlashExecuteSend = 3017;
inline constexpr std::uint32_t kMsgFlashExecuteStatus = 3018;
inline constexpr std::uint32_t kMsgFormat = 3019;
inline constexpr std::uint32_t kMsgParameter = 3020;

// The text in the block of the caller's locale (English by default); empty
// for an unknown number.
std::string_view LoadMessageText(std::uint32_t number);

}  // namespace romfeed
