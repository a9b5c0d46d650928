/*
 * Turns a link error code into advice the user can act on. LinkHolder asks the link library who
 * holds an instrument that is in use, and the two-argument LinkAdvice puts that answer in front of
 * the fixed advice. An empty text means there is nothing to say, at each of these steps.
 */
#include "wizard/link_advice.h"

#include "link/meterio.h"

#include <array>
#include <cstring>

namespace wizard {

std::string_view LinkAdvice(std::int32_t linkError)
{
    switch (linkError) {
    case MIO_ERR_ACCESS:
        // udev reads rules only from its own folders, never from an install prefix.
        return "This user may not open the instrument. For a USB instrument install the udev rule "
               "70-tidewell-usbtmc.rules: the package puts it in /usr/lib/udev/rules.d; after an "
               "installation elsewhere copy it to /etc/udev/rules.d. Then run "
               "\"udevadm control --reload-rules\" and plug the instrument in again. That rule "
               "gives the instrument to the user at the computer's own seat only; for a user who "
               "is not (over ssh, or a service), give the instruments to a group instead, in a "
               "rule such as /etc/udev/rules.d/71-tidewell-usbtmc-group.rules holding the line "
               "SUBSYSTEM==\"usbmisc\", KERNEL==\"usbtmc[0-9]*\", GROUP=\"tidewell\", MODE=\"0660\" "
               "(after \"groupadd --system tidewell\" and \"usermod -aG tidewell <user>\"; the "
               "user logs in again). A simulated instrument's folder must belong to this user and "
               "be writable by nobody else.";
    case MIO_ERR_DRIVER:
        return "The kernel's usbtmc driver is too old for this program: Linux 4.19 or later is needed.";
    case MIO_ERR_DUPLICATE:
        return "Two connected instruments report the same serial number, so the one meant cannot be "
               "told apart. Unplug one of them.";
    case MIO_ERR_IN_USE:
        return "Another program is using the instrument, and two programs must never update one "
               "instrument at the same time. Wait until it has finished (or end it), then try again.";
    default:
        // The view returned points at a string literal or is empty, so callers may keep it without
        // owning a copy.
        return {};
    }
}

std::string LinkAdvice(std::int32_t linkError, std::string_view holder)
{
    const std::string_view advice = LinkAdvice(linkError);
    // A holder is named only together with advice: an error without advice stays empty even when a
    // holder is given, and without a holder the advice stands alone.
    if (holder.empty() || advice.empty()) {
        return std::string(advice);
    }
    return "The instrument is " + std::string(holder) + ". " + std::string(advice);
}

std::string LinkHolder(std::int32_t linkError, const char *address)
{
    // Only the in-use error has a holder to name, so other errors skip the query.
    if (linkError != MIO_ERR_IN_USE) {
        return {};
    }
    std::array<char, 256> text{};
    // A failed query costs only the holder's name; the plain advice can still be shown.
    if (MioDescribeHolder(MIO_WIRE_USB, address, text.data(), static_cast<std::int32_t>(text.size())) != MIO_OK) {
        return {};
    }
    // The length is bounded by the buffer, so a text that fills all 256 bytes without a zero is
    // not read past its end.
    return std::string(text.data(), ::strnlen(text.data(), text.size()));
}

}  // namespace wizard
