#include "texts/result_text.h"

namespace texts {

using flow::UpdateOutcome;

std::string ConfirmationText(const flow::UpdateResult &result)
{
    if (result.confirmWithin.count() == 0 || result.outcome == flow::UpdateOutcome::ResetFailed) {
        return {};
    }
    if (result.confirmed) {
        return "confirmed: " + result.versionAfter +
               (result.versionAfter == result.versionBefore ? " (version unchanged)"
                                                            : " (version changed from " + result.versionBefore + ")");
    }
    if (result.cameBack) {
        return "not confirmed: it came back running version " + result.versionAfter + ", not " +
               result.versionExpected + " that the package holds";
    }
    if (result.confirmStopped) {
        return "not confirmed: stopped while waiting for it to come back";
    }
    if (result.outcome == flow::UpdateOutcome::NotConfirmed) {
        return "did not come back within " + std::to_string(result.confirmWithin.count()) + " s";
    }
    return {};
}

}  // namespace texts
