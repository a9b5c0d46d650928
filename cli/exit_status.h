// Exit statuses of tidewell-cli, the same as the wizard's.
#pragma once

namespace cli {

enum class ExitStatus : int {
    Success = 0,
    WrongModel = 1,    // a package made for another model
    Usage = 2,         // usage or settings refused
    UpdateFailed = 3,  // an update (or a check, or an export) failed
    NoInstrument = 4,  // no instrument, or none in update mode
    NotConfirmed = 5,  // written, but it did not come back from the reboot in time
};

inline int StatusValue(ExitStatus status)
{
    return static_cast<int>(status);
}

// The outcome of a run over several instruments: a usage error outweighs a
// failed update, which outweighs an update not confirmed after its reboot,
// then a package made for another model, then an instrument that was not
// there; success counts least.
ExitStatus Worse(ExitStatus a, ExitStatus b);

}  // namespace cli
