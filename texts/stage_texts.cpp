#include "texts/stage_texts.h"

#include "romfeed/romfeed.h"

namespace texts {

StageText TextOfStage(flow::Stage stage)
{
    switch (stage) {
    case flow::Stage::Identify:
        return {"identify", "Identifying."};
    case flow::Stage::Check:
        return {"check", "Checking the files against the model."};
    case flow::Stage::Download:
        return {"download", "The firmware update was begun."};
    case flow::Stage::Reset:
        return {"reset", "Rebooting the instrument."};
    case flow::Stage::Confirm:
        return {"confirm", "Waiting for the instrument to come back."};
    case flow::Stage::Save:
        return {"save", "Saving the settings."};
    }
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
        return {};
    }
}

StageText TextOfFileKind(flow::FileKind kind)
{
    switch (kind) {
    case flow::FileKind::Boot:
        return {"download", "Sending the boot file."};
    case flow::FileKind::Firmware:
        return {"download", "Sending the firmware file."};
    case flow::FileKind::None:
        break;
    }
    return {"download", "Downloads ended."};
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
    return "file";
}

}  // namespace texts
