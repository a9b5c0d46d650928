/*
 * Words how a run stands: a sentence for one cut off while writing, and short cells for a table,
 * which share the sentence's file wording.
 */
#include "wizard/interrupted_text.h"

#include "history/time_text.h"
#include "wizard/stage_texts.h"

namespace wizard {

namespace {

std::string FileName(int kind)
{
    // A kind other than Boot, an unknown number included, is worded as firmware.
    return std::string(FileWords(kind == static_cast<int>(FileKind::Boot) ? FileKind::Boot : FileKind::Firmware));
}

}  // namespace

std::string InterruptedText(const history::RunRow &run)
{
    if (!run.InterruptedWhileWriting()) {
        return {};
    }
    return "the last update of " + run.start.serial + " was interrupted during the " +
           FileName(run.checkpoint.fileKind) + " at " + std::to_string(run.checkpoint.percent) + " % on " +
           history::MinuteText(run.checkpoint.atMs) + "; update it again";
}

std::string InterruptedCell(const history::RunRow &run)
{
    if (!run.InterruptedWhileWriting()) {
        return {};
    }
    return "interrupted: " + FileName(run.checkpoint.fileKind) + " " + std::to_string(run.checkpoint.percent) + " %";
}

std::string RunResultCell(const history::RunRow &run)
{
    // An end record outranks the rest. The interrupted flag comes last, so there it only separates
    // a run cut off before writing from one still going.
    if (run.end) {
        return run.end->outcome;
    }
    if (std::string cell = InterruptedCell(run); !cell.empty()) {
        return cell;
    }
    return run.interrupted ? "interrupted before writing" : "running";
}

}  // namespace wizard
