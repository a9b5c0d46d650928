// The command channel: one command per MioSend, the status query after each
// command that expects no answer, and the set-up every export starts with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/window.h"

namespace romfeed {

inline constexpr std::size_t kReplySize = 512;
using ReplyBuffer = std::array<char, kReplySize>;

// Time-outs in the link's unit: one command with its status query, bulk data.
inline constexpr std::int32_t kCommandTimeout = 100;
inline constexpr std::int32_t kBulkTimeout = 600;

// Sends "STATUS:ERROR?" and reads the reply into `reply` (zeroed first; at
// most size - 1 bytes so that it always ends in a zero). Returns the leading
// number of the reply, or the link's error code with a failure line in
// `reply`.
std::int32_t QueryErrorStatus(std::int32_t id, std::span<char> reply);

// The reply text left in a buffer by QueryErrorStatus.
std::string_view ReplyOf(const ReplyBuffer &reply);

// Puts the instrument's remote interface into a known state: 0, -1 or -2.
std::int32_t PrepareTransfer(std::int32_t id, pf_window *window);

// One command followed by the status query, reported with 3005 or 3006:
// 0, sendFailure or statusFailure.
std::int32_t RunCommand(std::int32_t id, std::string_view command, std::int32_t sendFailure,
                        std::int32_t statusFailure);

// The status after a data transfer must be exactly "0,\"No error\"":
// 0 or -11 (reported with 3008).
std::int32_t CheckDataStatus(std::int32_t id);

}  // namespace romfeed
