/*
 * Holds the message texts and picks the one for a number. LoadMessageText asks JapaneseLocale
 * which table to use and searches it by number; both tables are built from one macro, so a text
 * edited there changes in both. The texts are printf-style formats, so the order and kind of their
 * placeholders must agree with the arguments callers pass: 3007, for example, takes the bytes sent
 * and then the error code.
 */
#include "romfeed/string_table.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/string_table.h"

namespace romfeed {
namespace {

// Both language blocks carry the same English wording; callers may rely on
// the exact texts, so they never change with the language.
#define ROMFEED_MESSAGE_TEXTS                                                                                          \
    {3000, "Forwarding preparation: Command transmission error. comd=%s ret=%d"},                                      \
        {3001, "Forwarding preparation: Command execution error. comd=%s msg=%s"},                                     \
        {3002, "Download file: Open error."}, {3003, "Download file: Memory allocate error."},                         \
        {3004, "Download file: Read error length disagreement. Read length = %d . Length  that wants "                 \
               "to read = %d."},                                                                                       \
        {3005, "Download data: Download command transmission error: comd=%s. ret=%d"},                                 \
        {3006, "Download data: Download command execution error: comd=%s Retmsg=%s."},                                 \
        {3007, "Download data: Send error. %d ret=%d"}, {3008, "Download data: Execution error %s."},                  \
        {3009, "Verify beginning: Reading command transmission error: comd=%s. ret=%d"},                               \
        {3010, "Verify inside: Reading command transmission error: comd=%s. ret=%d"},                                  \
        {3011, "Verify inside: Verify data header reception error: ret=%d."},                                          \
        {3012, "Verify inside: Length disagreement of verify data: Rlen=%d length=%d."},                               \
        {3013, "Verify inside: Verify data reception error: ret=%d."},                                                 \
        {3014, "Verify error: The transmitted data is not corresponding to receive data. "},                           \
        {3015, "Command transmission error : :FLASh:WRITe:NAME ret=%d"},                                               \
        {3016, "Command execution error : :FLASh:WRITe:NAME %s"},                                                      \
        {3017, "Command transmission error : :FLASh:WRITe:EXECute ret=%d"},                                            \
        {3018, "Command execution error : :FLASh:WRITe:EXECute %s"}, {3019, "Download file: File format error"},       \
    {                                                                                                                  \
        3020, "Download parameter error: %s"                                                                           \
    }

// The size matches the numbers 3000 to 3020. An extra entry would not compile, but a dropped one
// would leave a zeroed entry at the end without any error.
constexpr std::array<pf_string_entry, 21> kEnglish{{ROMFEED_MESSAGE_TEXTS}};
constexpr std::array<pf_string_entry, 21> kJapanese{{ROMFEED_MESSAGE_TEXTS}};

#undef ROMFEED_MESSAGE_TEXTS

// The language block follows the locale the way the C library picks it:
// LC_ALL, then LC_MESSAGES, then LANG; English unless it names Japanese.
bool JapaneseLocale()
{
    // An unset or empty variable passes the choice on; the first one with a value settles it,
    // Japanese or not. With LC_ALL empty and LC_MESSAGES "ja_JP.UTF-8" the result is true; with
    // LC_ALL "C" it is false even if LANG is "ja_JP.UTF-8".
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return std::string_view(value).starts_with("ja");
        }
    }
    return false;
}

}  // namespace

// Reads the environment on every call, so a changed locale variable counts from the next message
// on.
std::string_view LoadMessageText(std::uint32_t number)
{
    // Both tables have the same type, so this binds a reference to one of them and copies nothing.
    const auto &table = JapaneseLocale() ? kJapanese : kEnglish;
    const char *text = pf_load_string(table.data(), table.size(), number);
    // A string_view must not be built from a null pointer, so a number that isn't found becomes an
    // empty view.
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace romfeed
