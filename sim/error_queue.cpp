/*
 * Keeps a bounded first-in, first-out list of errors and turns their codes into text. push() joins
 * the standard text and the caller's detail when the error is queued, pop() gives up the oldest
 * entry, and format_error() writes an entry out as a reply.
 */
#include "sim/error_queue.h"

#include <array>
#include <utility>

namespace sim {
namespace {

// The declared size has to follow the rows: too small does not compile, too large pads the end
// with code 0 and an empty text.
constexpr std::array<std::pair<int, std::string_view>, 39> kTexts{{
    {0, "No error"},
    {-100, "Command error"},
    {-101, "Invalid character"},
    {-102, "Syntax error"},
    {-103, "Invalid separator"},
    {-104, "Data type error"},
    {-108, "Parameter not allowed"},
    {-109, "Missing parameter"},
    {-111, "Header separator error"},
    {-112, "Program mnemonic too long"},
    {-113, "Undefined header"},
    {-120, "Numeric data error"},
    {-121, "Invalid character in number"},
    {-123, "Exponent too large"},
    {-124, "Too many digits"},
    {-131, "Invalid suffix"},
    {-141, "Invalid character data"},
    {-144, "Character data too long"},
    {-151, "Invalid string data"},
    {-158, "String data not allowed"},
    {-161, "Invalid block data"},
    {-168, "Block data not allowed"},
    {-200, "Execution error"},
    {-203, "Command protected"},
    {-221, "Settings conflict"},
    {-222, "Data out of range"},
    {-223, "Too much data"},
    {-224, "Illegal parameter value"},
    {-225, "Out of memory"},
    {-250, "Mass storage error"},
    {-254, "Media full"},
    {-256, "File name not found"},
    {-257, "File name error"},
    {-258, "Media protected"},
    {-300, "Device-specific error"},
    {-350, "Queue overflow"},
    {-363, "Input buffer overrun"},
    {-410, "Query INTERRUPTED"},
    {-420, "Query UNTERMINATED"},
}};

}  // namespace

std::string_view standard_error_text(int code) {
    for (const auto &[number, text] : kTexts) {
        if (number == code) return text;
    }
    return "Device-specific error";
}

std::string format_error(const ErrorEntry &entry) {
    std::string out = std::to_string(entry.code);
    out += ",\"";
    // For code -113 with the detail "X" in quotes, the result is -113,"Undefined header;""X""".
    for (char c : entry.text) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

void ErrorQueue::push(int code, std::string_view detail) {
    // Code 0 means no error and must not take up a slot.
    if (code == 0) return;
    if (entries_.size() >= kCapacity) {
        // With 32 entries waiting, the next push overwrites the newest, so both that entry and the
        // incoming error are lost. Further pushes rewrite the same mark until pop() or clear()
        // makes room.
        entries_.back() = ErrorEntry{-350, std::string(standard_error_text(-350))};
        return;
    }
    ErrorEntry entry{code, std::string(standard_error_text(code))};
    if (!detail.empty()) {
        entry.text += ';';
        entry.text += detail;
    }
    entries_.push_back(std::move(entry));
}

std::optional<ErrorEntry> ErrorQueue::pop() {
    if (entries_.empty()) return std::nullopt;
    ErrorEntry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

}  // namespace sim
