/*
 * Both public functions run on one walker, EachCharacter, which splits UTF-8 text into characters
 * with their column counts. DisplayWidth adds the columns up; CutToWidth stops the walk at the
 * first character that would overflow and keeps the bytes before it. The walk switches the calling
 * thread's locale for wcwidth and puts the old one back at the end.
 */
#include "cli/display_width.h"

#include <locale.h>
#include <wchar.h>

#include "cli/terminal_text.h"

namespace cli {

namespace {

// The character widths of Unicode, whatever locale the program runs in.
locale_t Utf8Locale()
{
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Expects one whole sequence of 1 to 4 bytes, as measured by Utf8Length. The lead byte's marker
// bits are masked off and each later byte adds six bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C =
// U+20AC.
char32_t Decode(std::string_view sequence)
{
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
        return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
        return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
    }
}

// Walks text one character (or invalid byte) at a time with its columns,
// under the UTF-8 locale on this thread only; visit returns false to stop.
template <typename Visit>
void EachCharacter(std::string_view text, Visit visit)
{
    const locale_t utf8 = Utf8Locale();
    const locale_t previous = utf8 != static_cast<locale_t>(nullptr) ? ::uselocale(utf8) : nullptr;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = Utf8Length(text.substr(at));
        std::size_t columns = 1;
        // Without the UTF-8 locale wcwidth is not asked, and every character counts as one column.
        if (length > 0 && utf8 != static_cast<locale_t>(nullptr)) {
            const int width = ::wcwidth(static_cast<wchar_t>(Decode(text.substr(at, length))));
            columns = width < 0 ? 1 : static_cast<std::size_t>(width);
        }
        // An invalid byte is stepped over alone, so the walk advances on every turn.
        const std::size_t taken = length > 0 ? length : 1;
        if (!visit(at, taken, columns)) {
            break;
        }
        at += taken;
    }
    if (previous != nullptr) {
        ::uselocale(previous);
    }
}

}  // namespace

std::size_t DisplayWidth(std::string_view text)
{
    std::size_t total = 0;
    EachCharacter(text, [&](std::size_t, std::size_t, std::size_t columns) {
        total += columns;
        return true;
    });
    return total;
}

std::string CutToWidth(std::string_view text, std::size_t columns)
{
    std::size_t used = 0;
    std::size_t end = 0;
    EachCharacter(text, [&](std::size_t at, std::size_t length, std::size_t width) {
        // A zero-width mark still passes when used equals columns.
        if (used + width > columns) {
            return false;
        }
        used += width;
        end = at + length;
        return true;
    });
    return std::string(text.substr(0, end));
}

}  // namespace cli
