// What a run's result says to people, made from the result's values alone.
#pragma once

#include <string>

#include "flow/update_observer.h"

namespace texts {

// What the front ends say of a confirmation: "confirmed: <version>" and
// whether the version changed, or "did not come back within N s"; empty
// when none was asked for.
std::string ConfirmationText(const flow::UpdateResult &result);

}  // namespace texts
