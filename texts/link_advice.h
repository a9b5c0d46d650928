// What the user can do about a link error that has a cause outside the
// program: a device node this user may not open, a kernel too old for the
// usbtmc link, two instruments with one serial number. Both front ends show
// it beside the failure they report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace texts {

// The advice for a meterio error code; empty when there is none to give.
std::string_view LinkAdvice(std::int32_t linkError);

// The same, led by who holds the instrument (LinkHolder) when one is known.
std::string LinkAdvice(std::int32_t linkError, std::string_view holder);

// A few words for people: "the instrument did not answer in time".
std::string_view LinkErrorText(std::int32_t error);

}  // namespace texts
