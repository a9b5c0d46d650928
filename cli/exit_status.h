// The command line's exit statuses are the wizard's (wizard/exit_status.h).
#pragma once

#include "wizard/exit_status.h"

namespace cli {

using wizard::ExitStatus;
using wizard::StatusValue;
using wizard::Worse;

}  // namespace cli
