// Reading the instrument's status replies: pure text handling, kept apart
// from the link so that it can be exercised on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace romfeed {

// The exact text of a status reply that means no error (line feed removed).
inline constexpr std::string_view kNoErrorReply = "0,\"No error\"";

// The leading decimal number: blanks skipped, optional sign, 0 when there is
// none; values beyond 32 bits saturate so that an error never reads as 0.
std::int32_t LeadingNumber(std::string_view reply);

// Replaces the reply's last received byte by a zero when it is a line feed
// (only one is removed). `received` is clamped to the buffer.
void RemoveLineFeed(std::span<char> reply, std::size_t received);

// The reply as text: up to its first zero byte, never past the buffer.
std::string_view ReplyText(std::span<const char> reply);

// What the status query makes of `received` reply bytes at the start of
// `reply`: the leading number, with one closing line feed removed.
std::int32_t ReadStatusReply(std::span<char> reply, std::size_t received);

// The reply as it fits a wide buffer of `capacity` characters with its
// terminating zero (a pair of surrogates is never split).
std::string CutToWideCapacity(std::string_view reply, std::size_t capacity);

}  // namespace romfeed
