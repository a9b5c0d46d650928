/*
 * Reads a command trigger from text and decides at each arrival whether it fires. parse_trigger()
 * cuts the text from the right, first the code, then the occurrence, and looks up what remains in
 * the command tree. ":DUMPBIN?@2+=-200" gives code -200, nth 2, and_later set and the header
 * ":DUMPBIN?".
 */
#include "sim/faults.h"

#include <charconv>

namespace sim {

// Counts in the trigger itself, and only for its own key, in which set and query differ. With nth
// 3 it fires on the third arrival, with and_later also on the fourth and beyond.
bool CommandTrigger::fires(CommandKey command) {
    if (!(command == key)) return false;
    ++seen;
    if (nth == 0) return true;
    return and_later ? seen >= nth : seen == nth;
}

std::optional<CommandTrigger> parse_trigger(std::string_view text, bool with_code, std::string &why) {
    CommandTrigger trigger;
    if (with_code) {
        auto equals = text.rfind('=');
        if (equals == std::string_view::npos) {
            why = "expected HEADER[@N[+]]=CODE";
            return std::nullopt;
        }
        std::string_view code = text.substr(equals + 1);
        // from_chars reads a minus sign but not a plus sign, so the plus is dropped by hand.
        if (!code.empty() && code.front() == '+') code.remove_prefix(1);
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), trigger.code);
        if (ec != std::errc() || end != code.data() + code.size() || code.empty() || trigger.code == 0) {
            why = "error code must be a non-zero integer";
            return std::nullopt;
        }
        text = text.substr(0, equals);
    }
    if (auto at = text.rfind('@'); at != std::string_view::npos) {
        std::string_view count = text.substr(at + 1);
        if (!count.empty() && count.back() == '+') {
            trigger.and_later = true;
            count.remove_suffix(1);
        }
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), trigger.nth);
        if (ec != std::errc() || end != count.data() + count.size() || count.empty() || trigger.nth == 0) {
            why = "occurrence after '@' must be a number from 1";
            return std::nullopt;
        }
        text = text.substr(0, at);
    }
    auto key = parse_command_name(text);
    if (!key) {
        why = "'" + std::string(text) + "' is not a command of the instrument";
        return std::nullopt;
    }
    trigger.key = *key;
    return trigger;
}

}  // namespace sim
