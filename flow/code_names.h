// Names of the codes that the front ends and the history show: the download library's
// results (as enumerated in romfeed.h) and the link's errors (meterio.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "flow/update_observer.h"

namespace flow {

// The stage of the library's progress stream that a code begins, for
// machines: "prepare", "read-file", "write", "read-back", "verify",
// "stored"; empty for PROGRESS_FILE_COUNT, PROGRESS_FILE_KIND and unknown
// codes.
std::string_view ProgressName(std::uint32_t code);

// "ROMFEED_VERIFY" for -17, "ROMFEED_OK" for 0; "UNKNOWN" for other values.
std::string_view RomfeedResultName(std::int32_t result);

// The name of how an update ended, for its result and summary row: the
// library's result name when a download ran or all went well, else the
// refusal or failure that ended it ("PACKAGE_MISMATCH", "PACKAGE_DAMAGED",
// "NOT_IDENTIFIED").
std::string_view ResultCodeName(const UpdateResult &result);

// "MIO_ERR_TIMEOUT" for 7; "UNKNOWN" for other values.
std::string_view LinkErrorName(std::int32_t error);

}  // namespace flow
