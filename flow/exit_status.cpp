/*
 * Folds the statuses of several instruments into one through a separate ranking, because the
 * numeric values do not follow severity: NoInstrument is 4 yet ranks below WrongModel, which is 1.
 */
#include "flow/exit_status.h"

namespace flow {

namespace {

int Rank(ExitStatus status)
{
    switch (status) {
    case ExitStatus::Success:
        return 0;
    case ExitStatus::NoInstrument:
        return 1;
    case ExitStatus::WrongModel:
        return 2;
    case ExitStatus::NotConfirmed:
        return 3;
    case ExitStatus::UpdateFailed:
        return 4;
    case ExitStatus::Usage:
        return 5;
    }
    return 5;
}

}  // namespace

ExitStatus Worse(ExitStatus a, ExitStatus b)
{
    return Rank(a) >= Rank(b) ? a : b;
}

}  // namespace flow
