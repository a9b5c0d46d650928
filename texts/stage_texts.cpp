/*
 * Holds the fixed wording for stages, progress codes and file kinds. The three TextOf functions
 * pair a code name with a sentence for people, while FileTag and FileWords give bare names that
 * other texts build into their own sentences. All of them are plain lookups without shared state.
 */
#include "texts/stage_texts.h"

#include "flow/code_names.h"
#include "romfeed/romfeed.h"

namespace texts {

StageText TextOfStage(flow::Stage stage)
{
    switch (stage) {
    case flow::Stage::Identify:
        // to_string is found through its argument's namespace; ProgressName below takes a plain
        // integer and therefore has to be qualified with flow.
        return {to_string(stage), "Identifying."};
    case flow::Stage::Check:
        return {to_string(stage), "Checking the files against the model."};
    case flow::Stage::Download:
        return {to_string(stage), "The firmware update was begun."};
    case flow::Stage::Reset:
        return {to_string(stage), "Rebooting the instrument."};
    case flow::Stage::Confirm:
        return {to_string(stage), "Waiting for the instrument to come back."};
    case flow::Stage::Save:
        return {to_string(stage), "Saving the settings."};
    }
    return {};
}

StageText TextOfProgress(std::uint32_t code)
{
    switch (code) {
    case PROGRESS_PREPARE:
        return {flow::ProgressName(code), "The data transfer is begun."};
    case PROGRESS_FILE_READ:
        return {flow::ProgressName(code), "File reading."};
    case PROGRESS_WRITE:
        return {flow::ProgressName(code), "Transmitting (write)."};
    case PROGRESS_READ:
    case PROGRESS_READ_REQUESTED:
        // Both read codes share one sentence, but the name is made from the code received, so the
        // two can still be told apart by it.
        return {flow::ProgressName(code), "Transmitting (read)."};
    case PROGRESS_VERIFY:
        return {flow::ProgressName(code), "Verify beginning."};
    case PROGRESS_STORED:
        return {flow::ProgressName(code), "Stored."};
    default:
        // A code without a case gives an empty pair rather than a placeholder sentence.
        return {};
    }
}

StageText TextOfFileKind(flow::FileKind kind)
{
    switch (kind) {
    case flow::FileKind::Boot:
        return {to_string(flow::Stage::Download), "Sending the boot file."};
    case flow::FileKind::Firmware:
        return {to_string(flow::Stage::Download), "Sending the firmware file."};
    case flow::FileKind::None:
        break;
    }
    // None stands for the end of the downloads here, so it gets a sentence of its own under the
    // Download stage.
    return {to_string(flow::Stage::Download), "Downloads ended."};
}

std::string_view FileTag(flow::FileKind kind)
{
    switch (kind) {
    case flow::FileKind::Boot:
        return "boot";
    case flow::FileKind::Firmware:
        return "firm";
    case flow::FileKind::None:
        break;
    }
    return "";
}

std::string_view FileWords(flow::FileKind kind)
{
    switch (kind) {
    case flow::FileKind::Boot:
        return "boot file";
    case flow::FileKind::Firmware:
        return "firmware file";
    case flow::FileKind::None:
        break;
    }
    // Unlike FileTag, which is empty for None, this falls back to a usable noun because callers
    // place it in the middle of a sentence.
    return "file";
}

}  // namespace texts
