/*
 * Turns the values of an ended or stopping update into sentences for people. WrittenText picks the
 * sentence by outcome and, for a partly written update, joins the files done, the files left out
 * and the cause. StopPointText tells which file a stop still lets run and which ones it skips.
 * Both work from their argument alone and take the file names from FileWords.
 */
#include "texts/written_text.h"

#include <vector>

#include "texts/stage_texts.h"

namespace texts {

namespace {

// "the boot file and the firmware file"
std::string Files(const std::vector<flow::FileKind> &kinds)
{
    // Files after the first are joined with "and", without commas; an empty list gives an empty
    // text.
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        text += (i == 0 ? "the " : " and the ") + std::string(FileWords(kinds[i]));
    }
    return text;
}

// None, like a value without a case of its own, reads as "failed".
std::string_view CauseText(flow::StopCause cause)
{
    switch (cause) {
    case flow::StopCause::Requested:
        return "stopped";
    case flow::StopCause::History:
        return "the update history cannot record it";
    case flow::StopCause::None:
        break;
    }
    return "failed";
}

}  // namespace

std::string WrittenText(const flow::UpdateResult &result)
{
    switch (result.outcome) {
    case flow::UpdateOutcome::PartlyWritten: {
        // The verb follows each list's own count, so one file written and two left out give "was"
        // and then "were".
        const bool one = result.notWritten.size() == 1;
        return Files(result.written) + (result.written.size() == 1 ? " was" : " were") + " written and verified; " +
               Files(result.notWritten) + (one ? " was" : " were") + " not written (" +
               std::string(CauseText(result.stopCause)) + "); update it again";
    }
    case flow::UpdateOutcome::HistoryRefused:
        return "nothing was written: the update history is required and cannot record the update";
    case flow::UpdateOutcome::FileChanged:
        return result.changed + "; what the instrument holds is not the file that was checked: update it again";
    case flow::UpdateOutcome::SerialMismatch:
        return "the instrument reports serial number " + result.serialReported +
               ", not the one chosen; nothing was written";
    default:
        break;
    }
    return {};
}

namespace {

std::string TheFile(flow::FileKind kind)
{
    return "the " + std::string(FileWords(kind));
}

}  // namespace

std::string StopPointText(const flow::StopPoint &point)
{
    std::string skipped;
    for (std::size_t i = 0; i < point.notWritten.size(); ++i) {
        skipped += (i == 0 ? "" : " and ") + TheFile(point.notWritten[i]);
    }
    if (!skipped.empty()) {
        skipped += " will not be written";
    }
    // With no file being written, only the skipped files are told. Otherwise the current file
    // comes first: Boot with an empty notWritten gives "the boot file runs to its end; nothing
    // follows it".
    if (!point.writing) {
        return skipped.empty() ? "nothing more will be written" : skipped;
    }
    return TheFile(point.file) + " runs to its end; " + (skipped.empty() ? "nothing follows it" : skipped);
}

}  // namespace texts
