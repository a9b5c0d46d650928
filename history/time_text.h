// Times of the history as people read and type them, in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace history {

std::int64_t NowMs();

// "2026-12-14 10:22" in local time.
std::string MinuteText(std::int64_t ms);
// "2026-12-14T10:22:05+01:00": local time with its offset, for CSV and JSON.
std::string IsoText(std::int64_t ms);
// "20261214T102205Z": UTC, for file names.
std::string StampText(std::int64_t ms);

// A time typed by a user: "2026-12-14", "2026-12-14 10:22", "2026-12-14T10:22:05"
// (local time), any of those ending in "Z" (UTC), or "@SECONDS" since 1970.
std::optional<std::int64_t> ParseTime(std::string_view text);

}  // namespace history
