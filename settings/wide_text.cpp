/*
 * Measures how much of a UTF-8 text fits a limit in UTF-16 code units, sequence by sequence, and
 * returns that prefix as a view into the caller's text.
 */
#include "settings/wide_text.h"

namespace settings {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text; 0 when the
// first byte begins none.
std::size_t SequenceLength(std::string_view text)
{
    // Needs a non-empty text, which the loop condition in CutToUtf16Units ensures.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string_view CutToUtf16Units(std::string_view text, std::size_t maxUnits)
{
    std::size_t bytes = 0;
    std::size_t units = 0;
    while (bytes < text.size()) {
        const std::size_t length = SequenceLength(text.substr(bytes));
        // A byte that begins no sequence counts as one unit, so the loop still advances.
        const std::size_t step = length == 0 ? 1 : length;
        const std::size_t need = length == 4 ? 2 : 1;
        // At 254 of 255 units, a four-byte character needs two (a surrogate pair) and is left out
        // whole.
        if (units + need > maxUnits) {
            break;
        }
        units += need;
        bytes += step;
    }
    return text.substr(0, bytes);
}

}  // namespace settings
