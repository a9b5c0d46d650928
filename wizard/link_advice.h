// What the user can do about a link error that has a cause outside the
// program: a device node this user may not open, a kernel too old for the
// usbtmc link, two instruments with one serial number. Both front ends show
// it beside the failure they report.
#pragma once

#include <cstdint>
#include <string_view>

namespace wizard {

// The advice for a meterio error code; empty when there is none to give.
std::string_view LinkAdvice(std::int32_t linkError);

}  // namespace wizard
