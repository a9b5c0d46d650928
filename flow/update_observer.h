// What an update flow (flow::Updater) tells its front end, and how it ended.
//
// Every call comes on the thread that runs the Updater's method, in this
// order for a whole run (Run):
//
//   OnStage(Identify)
//   OnIdentified(outcome)                      ok or a failure text
//   OnStage(Check)
//   OnFileCount(n)                             the number of files sent (FilesSent), at least 1
//   OnRefused(result)                          only on a package mismatch or a
//                                              refused file, then OnFinished
//                                              (nothing was sent)
//   OnStage(Download)                          once, before the first file
//   per selected file, boot file first:
//     MayBeginFile(Boot or Firmware)           false: nothing more is written
//     OnFileKind(Boot or Firmware)
//     OnProgress(...)                          the library's stream, one per message
//     OnMessage(text, "romfeed", Warning)      the library's box of a failing step
//   OnFileKind(None)                           after the last call, also after a failure
//   OnDownloadsDone(result)                    the end page's moment
//   OnStage(Reset)                             only after success with the reset option
//   OnStage(Confirm)                           after the reset, when its confirmation is asked for
//   OnStage(Save)                              only after success with saving asked for
//   OnFinished(result)                         always last
//
// Identify() alone gives the first two events; Update() the rest; Check()
// stops after the package check with OnFinished. A failed identification
// inside Run() is followed by OnFinished at once. A stop requested through
// the run's stop token ends the downloads before the next file:
// OnFileKind(None), then OnFinished (Stopped, or PartlyWritten once a file
// was written) without OnDownloadsDone. So does an observer that answers
// MayBeginFile with false (HistoryRefused, or PartlyWritten), and a file
// that changed while it was sent (FileChanged).
//
// The observer must not call the Updater back, except StopPointNow(). The
// library's own message boxes (a failing download step) come as OnMessage
// while Update() runs (flow/thread_presenter.h); a box the observer shows
// itself meanwhile goes to the thread's presenter of before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flow/exit_status.h"
#include "flow/identification.h"
#include "package/package_check.h"

namespace flow {

// Where a run is. Each is announced when it begins.
enum class Stage {
    Identify,  // open the connection, status query, "*IDN?"
    Check,     // package check of every selected file
    Download,  // downloadFile per selected file
    Reset,     // ":REBOOT:REBOOT:REBOOT"
    Confirm,   // wait for the instrument to come back, "*IDN?" again
    Save,      // the settings written back
};

// The file being sent: the values of PROGRESS_FILE_KIND.
enum class FileKind : std::int32_t { None = 0, Boot = 1, Firmware = 2 };

// How a run ended.
enum class UpdateOutcome {
    Success,
    NotIdentified,    // identification failed: failureText says why
    PackageMismatch,  // models holds both sides
    FileRefused,      // a selected file is no regular file: refusedPath and refusedReason say which and why
    DownloadFailed,   // downloadResult holds the library's code
    ResetFailed,      // the reboot command could not be sent: failureText 110
    Stopped,          // the stop was requested before a download began
    NotConfirmed,     // written and rebooted, but it did not come back in time, or
                      // came back with another version than the package names
    PartlyWritten,    // some files written and verified, the others not begun (written, notWritten)
    HistoryRefused,   // a required history could not record: nothing was written
    FileChanged,      // a file sent was changed or replaced during the run: changed says which and how
    SerialMismatch,   // the instrument reports another serial number and the run is unattended
};

// Why a run stopped before one of its files.
enum class StopCause {
    None,
    Requested,  // the front end's stop (Ctrl+C)
    History,    // the required history could not record
};

enum class MessageIcon { Information, Warning, Error, Question };

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::Success;
    ExitStatus exitStatus = ExitStatus::Success;
    // The last downloadFile result (a RomfeedResult): 0 when every call
    // succeeded or none ran.
    std::int32_t downloadResult = 0;
    // The wizard text that says what failed (105 to 111 for the
    // identification, 110 for the reset), 0 otherwise.
    std::uint32_t failureText = 0;
    // The file whose download failed or whose package check failed.
    FileKind file = FileKind::None;
    package::PackageModels models;  // both sides of the package check, for the message
    // FileRefused: the file as named and why ("a FIFO", ...).
    std::string refusedPath;
    std::string refusedReason;
    // The files written and verified, and the files of the plan that were
    // not (not begun, or the one that failed), in the order of the plan.
    std::vector<FileKind> written;
    std::vector<FileKind> notWritten;
    StopCause stopCause = StopCause::None;
    // FileChanged: the file and how ("<path>: it was changed while it was sent").
    std::string changed;
    // The version "*IDN?" gave before the update, and after the reboot
    // (empty when not asked for or it did not come back).
    std::string versionBefore;
    std::string versionAfter;
    // The version the package sent names (its Version.txt), empty when none:
    // an instrument that comes back with another one is not confirmed.
    std::string versionExpected;
    // SerialMismatch: the serial number "*IDN?" reported.
    std::string serialReported;
    // The wait for the instrument after the reboot: 0 when not asked for.
    std::chrono::seconds confirmWithin{0};
    bool confirmed = false;       // it came back with its serial number (and the package's version)
    bool cameBack = false;        // it came back with its serial number, whatever its version
    bool confirmStopped = false;  // the wait was ended by the run's stop request
    // Every file the plan selected was written and verified.
    bool Complete() const { return notWritten.empty() && !written.empty(); }
};

// One message of the library's progress stream (romfeed.h), as it was sent,
// with where the whole job stands.
struct ProgressEvent {
    std::uint32_t code = 0;   // PROGRESS_PREPARE .. PROGRESS_VERIFY (1 to 7)
    std::intptr_t value = 0;  // its value: progress points for downloadFile
    FileKind file = FileKind::None;
    // The whole job (every selected file) from 0 to 1, from the file's size
    // and the write size: it moves with every block also when the library's
    // per-block value is 0 (more than 300 blocks). Never goes back.
    double fraction = 0.0;
    // Bytes of the whole job written to the instrument, and read back from
    // it, so far.
    std::uint64_t written = 0;
    std::uint64_t verified = 0;
};

class UpdateObserver {
public:
    virtual void OnStage(Stage) {}
    virtual void OnIdentified(const IdentifyOutcome &) {}
    virtual void OnFileCount(std::int32_t) {}
    // Before a file is begun: false keeps it and every later file from
    // being written (a required history that cannot record).
    virtual bool MayBeginFile(FileKind) { return true; }
    virtual void OnFileKind(FileKind) {}
    virtual void OnProgress(const ProgressEvent &) {}
    virtual void OnMessage(std::string_view /*text*/, std::string_view /*caption*/, MessageIcon) {}
    // A run refused before anything was sent (PackageMismatch, FileRefused):
    // the front end says why (texts/refusal_text.h); OnFinished follows.
    virtual void OnRefused(const UpdateResult &) {}
    virtual void OnDownloadsDone(std::int32_t /*downloadResult*/) {}
    virtual void OnFinished(const UpdateResult &) {}

protected:
    ~UpdateObserver() = default;
};

// The machine words of the flow's values, for JSON, the history and logs;
// the only place they are spelled.
// "identify", "check", "download", "reset", "confirm", "save".
std::string_view to_string(Stage stage);
// "boot", "firmware", or "" for FileKind::None.
std::string_view to_string(FileKind kind);
// "success", "not-identified", ...
std::string_view to_string(UpdateOutcome outcome);

}  // namespace flow
