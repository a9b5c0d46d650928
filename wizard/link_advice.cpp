#include "wizard/link_advice.h"

#include "link/meterio.h"

namespace wizard {

std::string_view LinkAdvice(std::int32_t linkError)
{
    switch (linkError) {
    case MIO_ERR_ACCESS:
        // udev reads rules only from its own folders, never from an install prefix.
        return "This user may not open the instrument. For a USB instrument install the udev rule "
               "70-tidewell-usbtmc.rules: the package puts it in /usr/lib/udev/rules.d; after an "
               "installation elsewhere copy it to /etc/udev/rules.d. Then run "
               "\"udevadm control --reload-rules\" and plug the instrument in again. A simulated "
               "instrument's folder must belong to this user and be writable by nobody else.";
    case MIO_ERR_DRIVER:
        return "The kernel's usbtmc driver is too old for this program: Linux 4.19 or later is needed.";
    case MIO_ERR_DUPLICATE:
        return "Two connected instruments report the same serial number, so the one meant cannot be "
               "told apart. Unplug one of them.";
    default:
        return {};
    }
}

}  // namespace wizard
