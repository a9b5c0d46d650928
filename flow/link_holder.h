// Who holds an instrument that another program has open, as the link
// describes it.
#pragma once

#include <cstdint>
#include <string>

namespace flow {

// After a failed MioInitialize of address (of that wire kind): for MIO_ERR_IN_USE the program
// holding the instrument, "in use by process N (name)"; else empty.
std::string LinkHolder(std::int32_t linkError, std::int32_t wireKind, const char *address);

}  // namespace flow
