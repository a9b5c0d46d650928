// Arguments that would make a command or a buffer go wrong are refused before
// anything is sent: -37, shown with text 3020 naming what was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace romfeed {

inline constexpr std::int32_t kParameterError = -37;

// Shows 3020 with `what` and returns -37.
std::int32_t RefuseParameter(std::string_view what);

// Why `name` cannot travel inside a quoted command argument (a double quote
// would end the argument, a control character the command), if it cannot.
std::optional<std::string> UnsafeName(std::string_view argument, std::string_view name);

// Why `command` does not fit the 255-character command buffer, if it does not.
std::optional<std::string> CommandTooLong(std::string_view command);

// Why a local file of this length cannot be transferred, if it cannot:
// 4 GiB or more, or (for a storage block) more than nine decimal digits.
std::optional<std::string> FileTooLong(std::string_view path, bool storageBlock);

// Why writeSize is refused, if it is: 0, or ten or more decimal digits.
std::optional<std::string> BadWriteSize(std::uint32_t writeSize);

}  // namespace romfeed
