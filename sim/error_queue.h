// The instrument's error/event queue, read one entry at a time by the
// status query. Entries carry the standard SCPI numbers and texts.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct ErrorEntry {
    int code = 0;
    std::string text;  // "<standard text>[;<detail>]"
};

// Standard text for an SCPI error number ("Undefined header" for -113), or
// "Device-specific error" for a number without one.
std::string_view standard_error_text(int code);

// `code,"text"` as the status query answers it, quotes in text doubled.
std::string format_error(const ErrorEntry &entry);

class ErrorQueue {
public:
    // Room for this many entries; when full, the newest is replaced by
    // -350 "Queue overflow" as SCPI requires.
    static constexpr std::size_t kCapacity = 32;

    void push(int code, std::string_view detail = {});
    std::optional<ErrorEntry> pop();
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::deque<ErrorEntry> entries_;
};

}  // namespace sim
