// State of the caps, num and scroll lock keys, where the display tells it.
#ifndef APP_LOCK_INDICATORS_H
#define APP_LOCK_INDICATORS_H

#include <array>
#include <optional>

namespace app {

// {caps, num, scroll}; nullopt when the display cannot be asked (no X11
// connection, for instance on the offscreen platform).
std::optional<std::array<bool, 3>> QueryLockIndicators();

}  // namespace app

#endif
