/*
 * Turns a stored run into words for messages and table columns. The two functions that take an
 * instrument record ask WriteToRedo for the write to repeat and return an empty string when it
 * gives null. The two that take a run judge it by its own end, interruption state and checkpoint.
 */
#include "texts/interrupted_text.h"

#include "history/time_text.h"
#include "texts/stage_texts.h"

namespace texts {

namespace {

// A kind other than Boot, None included, reads as "firmware file", so the plain "file" of
// FileWords does not appear here.
std::string FileName(int kind)
{
    return std::string(
        FileWords(kind == static_cast<int>(flow::FileKind::Boot) ? flow::FileKind::Boot : flow::FileKind::Firmware));
}

std::string PercentText(int percent)
{
    return std::to_string(percent) + " %";
}

// "the firmware file, stage verify, 100 %": the run's last checkpoint.
std::string WhereItStopped(const history::Checkpoint &checkpoint)
{
    std::string text = "it got as far as the " + FileName(checkpoint.fileKind);
    if (!checkpoint.stage.empty()) {
        text += ", stage " + checkpoint.stage;
    }
    return text + ", " + PercentText(checkpoint.percent);
}

// The write that left the instrument needing an update, if any.
const history::RunRow *WriteToRedo(const history::InstrumentRecord &record)
{
    // UpdateAgain() must hold only when lastWrite is set, since it is dereferenced without a
    // further test. The pointer refers into the record and must not outlive it.
    return record.UpdateAgain() ? &*record.lastWrite : nullptr;
}

}  // namespace

std::string UpdateAgainText(const history::InstrumentRecord &record)
{
    const history::RunRow *run = WriteToRedo(record);
    if (run == nullptr) {
        return {};
    }
    const std::string of = "the last update of " + run->start.serial;
    // Tested before the plain interrupted flag, which would otherwise also catch a cut inside a
    // file and lose the wording that names it.
    if (run->InterruptedWhileWriting()) {
        return of + " was interrupted during the " + FileName(run->checkpoint.fileKind) + " at " +
               PercentText(run->checkpoint.percent) + " on " + history::MinuteText(run->checkpoint.atMs) +
               "; update it again";
    }
    const std::string stopped = " did not write every file (" + WhereItStopped(run->checkpoint) + "); update it again";
    if (run->interrupted) {
        return of + " was interrupted on " + history::MinuteText(run->checkpoint.atMs) + " and" + stopped;
    }
    return of + " on " + history::MinuteText(run->start.startedMs) + stopped;
}

std::string UpdateAgainCell(const history::InstrumentRecord &record)
{
    const history::RunRow *run = WriteToRedo(record);
    if (run == nullptr) {
        return {};
    }
    const std::string where = FileName(run->checkpoint.fileKind) + " " + PercentText(run->checkpoint.percent);
    return (run->end ? run->end->outcome : std::string("interrupted")) + ": " + where;
}

std::string InterruptedCell(const history::RunRow &run)
{
    if (!run.InterruptedWhileWriting()) {
        return {};
    }
    return "interrupted: " + FileName(run.checkpoint.fileKind) + " " + PercentText(run.checkpoint.percent);
}

// A recorded end wins; without one, a cut while writing comes before the general interrupted flag,
// and a run with neither counts as running.
std::string RunResultCell(const history::RunRow &run)
{
    if (run.end) {
        return run.end->outcome;
    }
    if (std::string cell = InterruptedCell(run); !cell.empty()) {
        return cell;
    }
    return run.interrupted ? "interrupted before writing" : "running";
}

}  // namespace texts
