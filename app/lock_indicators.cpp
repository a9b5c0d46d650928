/*
 * Reads the lock lamps from the X server over Qt's own connection; without X11 support or such a
 * connection the answer is nullopt.
 */
#include "app/lock_indicators.h"

#include <QGuiApplication>

#ifdef TIDEWELL_HAVE_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

namespace app {

std::optional<std::array<bool, 3>> QueryLockIndicators()
{
#ifdef TIDEWELL_HAVE_X11
    auto *x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) {
        return std::nullopt;
    }
    std::array<bool, 3> state{};
    const char *const names[] = {"Caps Lock", "Num Lock", "Scroll Lock"};
    for (std::size_t i = 0; i < state.size(); ++i) {
        // True looks up an existing atom without creating one. A name unknown to the server gives
        // None, and that lamp stays false while the others are still read.
        const Atom atom = XInternAtom(display, names[i], True);
        Bool on = False;
        if (atom != None && XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr)) {
            state[i] = on != False;
        }
    }
    return state;
#else
    return std::nullopt;
#endif
}

}  // namespace app
