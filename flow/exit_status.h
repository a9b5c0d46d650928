// How a run of either front end ends: the wizard's and tidewell-cli's exit
// status.
#pragma once

namespace flow {

enum class ExitStatus : int {
    Success = 0,
    WrongModel = 1,    // a package file made for another model
    Usage = 2,         // usage, or the settings file or a named file refused
    UpdateFailed = 3,  // a download, the reset, the link, a check or an export failed
    NoInstrument = 4,  // none found, none that opens, none in update mode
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

}  // namespace flow
