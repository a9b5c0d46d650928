// What a run's result says to people, made from the result's values alone.
#pragma once

#include <string>

#include "flow/update_observer.h"

namespace texts {

// What the front ends say of a confirmation: "confirmed: <version>" and
// whether the version changed, or "did not come back within N s"; empty
// when none was asked for.
std::string ConfirmationText(const flow::UpdateResult &result);

// The end page's own words, from the wizard's settings file.
struct EndWords {
    std::string success;
    std::string failure;
};

// What a run's result says to people, the one answer for the command line
// (words null) and the wizard's end page and history (its EndWords lead the
// text of a success or a failure): "updated", "the firmware file could not
// be written (ROMFEED_VERIFY)", a refusal, the identification's failure, ...
std::string ResultText(const flow::UpdateResult &result, const EndWords *words = nullptr);

}  // namespace texts
