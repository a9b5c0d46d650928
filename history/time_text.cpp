/*
 * Converts between milliseconds since 1970 and text, in local time or UTC. The three writers break
 * the time down into calendar fields and share Format; ParseTime goes the other way, checking the
 * shape and ranges itself before the C library computes the time. Text is kept to whole seconds,
 * and input that does not fit gives nullopt.
 */
#include "history/time_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace history {

namespace {

std::tm LocalTm(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

std::string Format(const std::tm &tm, const char *format)
{
    // strftime leaves the buffer unspecified when the result does not fit, so a longer format
    // needs a larger buffer.
    char text[64] = {};
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Reads exactly count digits, with no sign or blank: "2026-12-14" at 5 for 2 gives 12. value is
// meaningful only when the result is true.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int &value)
{
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string MinuteText(std::int64_t ms)
{
    return Format(LocalTm(ms), "%Y-%m-%d %H:%M");
}

std::string IsoText(std::int64_t ms)
{
    const std::tm tm = LocalTm(ms);
    const std::string offset = Format(tm, "%z");  // "+0100" -> "+01:00"
    const std::string clock = Format(tm, "%Y-%m-%dT%H:%M:%S");
    // Only a sign with four digits gets the colon, so "-0330" becomes "-03:30"; any other form is
    // appended as it is.
    return offset.size() == 5 ? clock + offset.substr(0, 3) + ":" + offset.substr(3) : clock + offset;
}

std::string StampText(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return Format(tm, "%Y%m%dT%H%M%SZ");
}

std::optional<std::int64_t> ParseTime(std::string_view text)
{
    if (text.starts_with('@')) {
        std::int64_t seconds = 0;
        // Allows 1 to 12 digits after the '@', so the multiplication by 1000 stays far within 64
        // bits.
        if (text.size() < 2 || text.size() > 13) {
            return std::nullopt;
        }
        for (const char c : text.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            seconds = seconds * 10 + (c - '0');
        }
        return seconds * 1000;
    }
    const bool utc = text.ends_with('Z');
    if (utc) {
        text.remove_suffix(1);
    }
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: the length is checked before text[4] and text[7] are read.
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    if (text.size() > 10) {
        if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2, hour) || text.size() < 16 || text[13] != ':' ||
            !Digits(text, 14, 2, minute)) {
            return std::nullopt;
        }
        // Seconds are optional but must end the text, so fractions and offsets such as "+01:00"
        // are refused.
        if (text.size() > 16 && (text.size() != 19 || text[16] != ':' || !Digits(text, 17, 2, second))) {
            return std::nullopt;
        }
    }
    // Second 60 is let through and carried over, so 10:22:60 becomes 10:23:00.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Leaves it to mktime to find out whether summer time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t seconds = utc ? ::timegm(&tm) : ::mktime(&tm);
    // Both functions normalise tm in place: February 30 turns into March 2, and the changed day
    // gives it away.
    if (seconds == static_cast<std::time_t>(-1) || tm.tm_mday != day) {
        return std::nullopt;  // 2026-02-30 and the like
    }
    return static_cast<std::int64_t>(seconds) * 1000;
}

}  // namespace history
