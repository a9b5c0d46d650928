// The command line's exit statuses are the wizard's (flow/exit_status.h).
#pragma once

#include "flow/exit_status.h"

namespace cli {

using flow::ExitStatus;
using flow::StatusValue;
using flow::Worse;

}  // namespace cli
