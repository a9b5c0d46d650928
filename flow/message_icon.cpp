/*
 * Translates icons to style bits, style bits to icons and icons to names through one table,
 * searched from the top. A value without a row falls back to information, so an icon added to the
 * enum but not here is shown as information without any error.
 */
#include "flow/message_icon.h"

#include "platform/message_box.h"

namespace flow {

namespace {

struct IconRow {
    MessageIcon icon;
    unsigned style;
    std::string_view name;
};

constexpr IconRow kIcons[] = {
    {MessageIcon::Error, PF_MB_ICONERROR, "error"},
    {MessageIcon::Question, PF_MB_ICONQUESTION, "question"},
    {MessageIcon::Warning, PF_MB_ICONWARNING, "warning"},
    {MessageIcon::Information, PF_MB_ICONINFORMATION, "information"},
};

// Style bits outside 4 to 7 do not hinder a match: 0x31 is compared as 0x30.
constexpr unsigned kIconBits = 0xF0u;

}  // namespace

unsigned StyleOfIcon(MessageIcon icon)
{
    for (const IconRow &row : kIcons) {
        if (row.icon == icon) {
            return row.style;
        }
    }
    return PF_MB_ICONINFORMATION;
}

MessageIcon IconOfStyle(unsigned style)
{
    for (const IconRow &row : kIcons) {
        if ((style & kIconBits) == row.style) {
            return row.icon;
        }
    }
    return MessageIcon::Information;
}

std::string_view IconName(MessageIcon icon)
{
    for (const IconRow &row : kIcons) {
        if (row.icon == icon) {
            return row.name;
        }
    }
    return "information";
}

}  // namespace flow
