/*
 * Maps link error codes to two kinds of text: a short description of the error and longer advice
 * on what the user can do. Advice exists for four codes only, and an empty result tells the caller
 * that there is none. The view-returning functions hand out string literals, so their results stay
 * valid for the whole run, while the overload with a holder builds a new string around the same
 * advice.
 */
#include "texts/link_advice.h"

#include "link/meterio.h"

namespace texts {

std::string_view LinkAdvice(std::int32_t linkError)
{
    switch (linkError) {
    // Reloading the rules affects only later device events, which is why the text also asks for
    // the instrument to be plugged in again. udev applies rule files in the order of their names,
    // whatever folder they are in, so the group rule numbered 71 takes effect after the packaged
    // one numbered 70.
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
        return {};
    }
}

std::string LinkAdvice(std::int32_t linkError, std::string_view holder)
{
    const std::string_view advice = LinkAdvice(linkError);
    // A holder is mentioned only beside advice: for MIO_ERR_TIMEOUT, which has none, the result
    // stays empty even when a holder is given.
    if (holder.empty() || advice.empty()) {
        return std::string(advice);
    }
    // The holder has to read on after "The instrument is" and come without a final full stop,
    // since one is added here.
    return "The instrument is " + std::string(holder) + ". " + std::string(advice);
}

// Unlike LinkAdvice, this gives words for unknown codes too, so a caller can print the result
// without testing for empty.
std::string_view LinkErrorText(std::int32_t error)
{
    switch (error) {
    case MIO_OK:
        return "no error";
    case MIO_ERR_NOT_FOUND:
        return "no such instrument";
    case MIO_ERR_OPEN:
        return "the instrument could not be opened";
    case MIO_ERR_ACCESS:
        return "no permission to open the instrument (install the udev rule)";
    case MIO_ERR_DRIVER:
        return "the kernel's usbtmc driver is too old (Linux 4.19 or later is needed)";
    case MIO_ERR_DUPLICATE:
        return "two instruments report this serial number";
    case MIO_ERR_IN_USE:
        return "another program is using the instrument";
    case MIO_ERR_TIMEOUT:
        return "the instrument did not answer in time";
    case MIO_ERR_DISCONNECTED:
        return "the instrument went away";
    case MIO_ERR_PROTOCOL:
        return "the instrument's reply was malformed";
    case MIO_ERR_TOO_MANY:
        return "too many connections open";
    case MIO_ERR_IO:
        return "input/output error";
    default:
        return "link error";
    }
}

}  // namespace texts
