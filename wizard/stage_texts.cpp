/*
 * Maps the stages, progress codes and file kinds of an update to fixed English wording, as plain
 * switches without state. The StageText functions pair a short tag with a sentence; the last two
 * give a file kind's tag and its words for use inside a sentence.
 */
#include "wizard/stage_texts.h"

#include "romfeed/romfeed.h"

namespace wizard {

StageText TextOfStage(Stage stage)
{
    switch (stage) {
    case Stage::Identify:
        return {"identify", "Identifying."};
    case Stage::Check:
        return {"check", "Checking the files against the model."};
    case Stage::Download:
        return {"download", "The firmware update was begun."};
    case Stage::Reset:
        return {"reset", "Rebooting the instrument."};
    case Stage::Confirm:
        return {"confirm", "Waiting for the instrument to come back."};
    case Stage::Save:
        return {"save", "Saving the settings."};
    }
    // Reached only by a value that has no case above. Without a default label, compilers can warn
    // when a new Stage is not handled.
    return {};
}

StageText TextOfProgress(std::uint32_t code)
{
    switch (code) {
    case PROGRESS_PREPARE:
        return {"prepare", "The data transfer is begun."};
    case PROGRESS_FILE_READ:
        return {"read-file", "File reading."};
    case PROGRESS_WRITE:
        return {"write", "Transmitting (write)."};
    case PROGRESS_READ:
    case PROGRESS_READ_REQUESTED:
        return {"read-back", "Transmitting (read)."};
    case PROGRESS_VERIFY:
        return {"verify", "Verify beginning."};
    case PROGRESS_STORED:
        return {"stored", "Stored."};
    default:
        // An unknown code gives an empty StageText rather than a general sentence.
        return {};
    }
}

StageText TextOfFileKind(FileKind kind)
{
    switch (kind) {
    case FileKind::Boot:
        return {"download", "Sending the boot file."};
    case FileKind::Firmware:
        return {"download", "Sending the firmware file."};
    case FileKind::None:
        break;
    }
    // None means that no file is being sent. The tag stays "download", so only the sentence tells
    // the end from a file's start.
    return {"download", "Downloads ended."};
}

std::string_view FileTag(FileKind kind)
{
    switch (kind) {
    case FileKind::Boot:
        return "boot";
    case FileKind::Firmware:
        return "firm";
    case FileKind::None:
        break;
    }
    // No file gives an empty tag here, whereas FileWords falls back to "file" so that a sentence
    // built with it still reads well.
    return "";
}

std::string_view FileWords(FileKind kind)
{
    switch (kind) {
    case FileKind::Boot:
        return "boot file";
    case FileKind::Firmware:
        return "firmware file";
    case FileKind::None:
        break;
    }
    return "file";
}

}  // namespace wizard
