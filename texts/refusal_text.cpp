/*
 * Words the refusals of a run from its result; the message box and the result line get separate
 * texts for a refused file, while both share PackageMismatchText.
 */
#include "texts/refusal_text.h"

#include "texts/wizard_strings.h"

namespace texts {

std::string PackageMismatchText(const package::PackageModels &models)
{
    // Damage is tested first, so a damaged package is reported as damaged whatever its two model
    // fields hold.
    if (!models.damage.empty()) {
        return FormatText(kTextPackageDamaged, {models.file, models.damage});
    }
    return FormatText(kTextPackageMismatch, {models.package, models.instrument});
}

std::string RefusalMessage(const flow::UpdateResult &result)
{
    switch (result.outcome) {
    case flow::UpdateOutcome::PackageMismatch:
        return PackageMismatchText(result.models);
    case flow::UpdateOutcome::FileRefused:
        return FormatText(kTextFileRefused, {result.refusedPath, result.refusedReason});
    default:
        return {};
    }
}

std::string RefusalText(const flow::UpdateResult &result)
{
    return result.refusedPath + ": " + result.refusedReason;
}

}  // namespace texts
