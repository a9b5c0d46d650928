// The names and texts of the stages an update or an export goes through,
// for every front end: the flow's own stages and those of the library's
// progress stream. The name is for machines (JSON, logs), the text for people.
#pragma once

#include <cstdint>
#include <string_view>

#include "flow/update_observer.h"

namespace texts {

struct StageText {
    std::string_view name;  // "write"; empty when there is no such stage
    std::string_view text;  // "Transmitting (write)."
};

// Identify .. Save.
StageText TextOfStage(flow::Stage stage);

// A code of the library's progress stream (PROGRESS_PREPARE .. PROGRESS_READ_REQUESTED);
// empty for PROGRESS_FILE_COUNT, PROGRESS_FILE_KIND and unknown codes.
StageText TextOfProgress(std::uint32_t code);

// The file that begins to be sent ("Sending the boot file."), or the end of
// the downloads for FileKind::None.
StageText TextOfFileKind(flow::FileKind kind);

// The file's short tag on the terminal's progress line ("[firm] ..."):
// "boot", "firm", or "" for FileKind::None. Machines get flow::to_string.
std::string_view FileTag(flow::FileKind kind);

// "boot file", "firmware file", or "file" for FileKind::None (an export's).
std::string_view FileWords(flow::FileKind kind);

}  // namespace texts
