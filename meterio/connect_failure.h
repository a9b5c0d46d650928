// What a failed TCP connect means for the link, the same for every LAN
// transport.
#pragma once

#include "link/meterio.h"

#include <cerrno>

namespace meterio {

// Nothing listens there, or the address cannot be reached: no instrument at
// that address (MIO_ERR_NOT_FOUND); any other error is `otherwise`.
inline MioError connect_failure(int error, MioError otherwise) {
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
        return MIO_ERR_NOT_FOUND;
    default:
        return otherwise;
    }
}

}  // namespace meterio
