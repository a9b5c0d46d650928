/*
 * Turns an update result into the text shown to people. ResultText chooses by outcome and leaves
 * the details to helpers: ConfirmationText for the time after the reset, the refusal texts, and
 * WrittenText for runs that ended early. The end page's words, when given, lead successes,
 * unconfirmed updates and most failures; refusals, identification and reset failures, and a stop
 * before writing read the same with or without them.
 */
#include "texts/result_text.h"

#include "flow/code_names.h"
#include "texts/refusal_text.h"
#include "texts/stage_texts.h"
#include "texts/wizard_strings.h"
#include "texts/written_text.h"

namespace texts {

using flow::UpdateOutcome;

std::string ConfirmationText(const flow::UpdateResult &result)
{
    // A zero wait means no confirmation was asked for, and after a failed reset there is nothing
    // to confirm.
    if (result.confirmWithin.count() == 0 || result.outcome == flow::UpdateOutcome::ResetFailed) {
        return {};
    }
    // With version 1.02 before and 1.03 after, this gives "confirmed: 1.03 (version changed from
    // 1.02)"; with 1.02 both times, "confirmed: 1.02 (version unchanged)".
    if (result.confirmed) {
        return "confirmed: " + result.versionAfter +
               (result.versionAfter == result.versionBefore ? " (version unchanged)"
                                                            : " (version changed from " + result.versionBefore + ")");
    }
    // Reached only when unconfirmed, so an instrument that did come back is reported by its
    // version rather than as a timeout.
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

std::string ResultText(const flow::UpdateResult &result, const EndWords *words)
{
    switch (result.outcome) {
    case UpdateOutcome::Success: {
        const std::string confirmation = ConfirmationText(result);
        if (words != nullptr) {
            return confirmation.empty() ? words->success : words->success + " " + confirmation;
        }
        return confirmation.empty() ? "updated" : confirmation;
    }
    case UpdateOutcome::NotConfirmed:
        return words == nullptr ? ConfirmationText(result) : words->success + " " + ConfirmationText(result);
    case UpdateOutcome::NotIdentified:
    case UpdateOutcome::ResetFailed:
        return LoadText(result.failureText);
    case UpdateOutcome::PackageMismatch:
        return PackageMismatchText(result.models);
    case UpdateOutcome::FileRefused:
        return RefusalText(result);
    case UpdateOutcome::DownloadFailed:
        if (words != nullptr) {
            return words->failure + " (" + std::to_string(result.downloadResult) + ")";
        }
        // The ending names the boot file without looking into the written list; it relies on the
        // boot file going first, so that only the firmware can fail after another file was
        // written.
        return "the " +
               std::string(
                   FileWords(result.file == flow::FileKind::Boot ? flow::FileKind::Boot : flow::FileKind::Firmware)) +
               " could not be written (" + std::string(flow::RomfeedResultName(result.downloadResult)) + ")" +
               (result.written.empty() ? "" : "; the boot file was written and verified");
    case UpdateOutcome::Stopped:
        return "stopped before writing began";
    case UpdateOutcome::PartlyWritten:
    case UpdateOutcome::HistoryRefused:
    case UpdateOutcome::FileChanged:
    case UpdateOutcome::SerialMismatch:
        return words == nullptr ? WrittenText(result) : words->failure + ": " + WrittenText(result);
    }
    // The switch has no default, so compilers that warn about unhandled enumerators will point
    // here when an outcome is added.
    return "";
}

}  // namespace texts
