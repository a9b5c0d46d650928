/*
 * Spells outcomes, stages and file kinds as fixed words through one switch per enum. The views
 * point to string literals, so they stay valid for the whole program and callers may keep them.
 */
#include "flow/update_observer.h"

namespace flow {

std::string_view to_string(UpdateOutcome outcome)
{
    // Without a default label, a compiler that checks enum switches can point out an outcome added
    // without a word.
    switch (outcome) {
    case UpdateOutcome::Success:
        return "success";
    case UpdateOutcome::NotIdentified:
        return "not-identified";
    case UpdateOutcome::PackageMismatch:
        return "package-mismatch";
    case UpdateOutcome::FileRefused:
        return "file-refused";
    case UpdateOutcome::DownloadFailed:
        return "download-failed";
    case UpdateOutcome::ResetFailed:
        return "reset-failed";
    case UpdateOutcome::Stopped:
        return "stopped";
    case UpdateOutcome::NotConfirmed:
        return "not-confirmed";
    case UpdateOutcome::PartlyWritten:
        return "partly-written";
    case UpdateOutcome::HistoryRefused:
        return "history-refused";
    case UpdateOutcome::FileChanged:
        return "file-changed";
    case UpdateOutcome::SerialMismatch:
        return "serial-mismatch";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::string_view to_string(Stage stage)
{
    switch (stage) {
    case Stage::Identify:
        return "identify";
    case Stage::Check:
        return "check";
    case Stage::Download:
        return "download";
    case Stage::Reset:
        return "reset";
    case Stage::Confirm:
        return "confirm";
    case Stage::Save:
        return "save";
    }
    return "";
}

std::string_view to_string(FileKind kind)
{
    switch (kind) {
    case FileKind::Boot:
        return "boot";
    case FileKind::Firmware:
        return "firmware";
    // None leaves the switch and shares the empty result with unlisted values, so a caller cannot
    // tell the two apart by the word.
    case FileKind::None:
        break;
    }
    return "";
}

}  // namespace flow
