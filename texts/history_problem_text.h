// What the front ends say when the update history cannot be written.
#pragma once

#include <string>

#include "flow/history_problem.h"

namespace texts {

// "the update history cannot be written; updating without it: <error>", or
// what a required history's failure leaves of the run.
std::string HistoryProblemText(const flow::HistoryProblem &problem);

}  // namespace texts
