/*
 * Turns a message number and its arguments into text from the string table and shows it as a
 * warning. Both reporting functions end in Present, the one place that opens the box.
 */
#include "romfeed/show_error.h"

#include <span>
#include <string>

#include "platform/message_box.h"
#include "platform/text.h"
#include "romfeed/string_table.h"

namespace romfeed {
namespace {

void Present(const std::string &text)
{
    pf_message_box(text.c_str(), kCaption, PF_MB_OK | PF_MB_ICONWARNING);
}

}  // namespace

std::string FormatMessage(std::uint32_t number, std::initializer_list<ErrorArgument> arguments)
{
    return platform::FormatMessage(LoadMessageText(number),
                                   std::span<const ErrorArgument>(arguments.begin(), arguments.size()));
}

void ShowError(std::uint32_t number, std::initializer_list<ErrorArgument> arguments)
{
    Present(FormatMessage(number, arguments));
}

void ShowOpenError(std::string_view path, int error)
{
    // Path and number are appended, not filled in, giving for example ":data/a.bin errno=2" after
    // the table's text.
    std::string text(LoadMessageText(kMsgOpen));
    text += ':';
    text += path;
    text += " errno=";
    text += std::to_string(error);
    Present(text);
}

}  // namespace romfeed
