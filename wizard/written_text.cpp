/*
 * Chooses a sentence by the run's outcome. Only a partly written run is pieced together, from its
 * two file lists and the stop cause; the other sentences are fixed or carry one value from the
 * result.
 */
#include "wizard/written_text.h"

#include <vector>

#include "wizard/stage_texts.h"

namespace wizard {

namespace {

// "the boot file and the firmware file"
std::string Files(const std::vector<FileKind> &kinds)
{
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Gives no text for an empty list; a third file would simply add another " and the ".
        text += (i == 0 ? "the " : " and the ") + std::string(FileWords(kinds[i]));
    }
    return text;
}

std::string_view CauseText(StopCause cause)
{
    switch (cause) {
    case StopCause::Requested:
        return "stopped";
    case StopCause::History:
        return "the update history cannot record it";
    case StopCause::None:
        break;
    }
    // Reached for None and for a value outside the enum, so the brackets in the sentence are not
    // left empty.
    return "failed";
}

}  // namespace

std::string WrittenText(const UpdateResult &result)
{
    switch (result.outcome) {
    case UpdateOutcome::PartlyWritten: {
        // The verb follows each list's own count: one file takes "was", two take "were".
        const bool one = result.notWritten.size() == 1;
        return Files(result.written) + (result.written.size() == 1 ? " was" : " were") + " written and verified; " +
               Files(result.notWritten) + (one ? " was" : " were") + " not written (" +
               std::string(CauseText(result.stopCause)) + "); update it again";
    }
    case UpdateOutcome::HistoryRefused:
        return "nothing was written: the update history is required and cannot record the update";
    case UpdateOutcome::FileChanged:
        return result.changed + "; what the instrument holds is not the file that was checked: update it again";
    case UpdateOutcome::SerialMismatch:
        return "the instrument reports serial number " + result.serialReported +
               ", not the one chosen; nothing was written";
    default:
        break;
    }
    // Empty tells the caller that this outcome has no sentence here.
    return {};
}

}  // namespace wizard
