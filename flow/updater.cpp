#include "flow/updater.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "flow/job_progress.h"
#include "flow/reboot_confirmation.h"
#include "flow/thread_presenter.h"
#include "link/meterio.h"
#include "platform/regular_file.h"
#include "platform/window.h"
#include "romfeed/romfeed.h"
#include "settings/settings.h"
#include "system/sleep_inhibitor.h"

namespace flow {

namespace {

// Entries beyond the 32nd have no bit in the mask; entries beyond the second
// never have one set, so they are skipped either way.
constexpr std::int32_t kMaskBits = 32;

// The count announced before the downloads (PROGRESS_FILE_COUNT): at least
// 1, as the progress display divides by it.
std::int32_t FileCountOf(const std::vector<PlannedFile> &files)
{
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(files.size()));
}

// Receives the library's progress stream on the thread that runs the
// download (the window's owner, so each send is a direct call) and hands it
// on to the observer with the job's fraction.
struct ProgressRelay {
    UpdateObserver &observer;
    JobProgress progress;
    FileKind file = FileKind::None;

    static std::intptr_t Proc(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)
    {
        auto *self = static_cast<ProgressRelay *>(context);
        if (message != WM_DOWNLOAD_PROGRESS) {
            return 0;
        }
        ProgressEvent event;
        event.code = static_cast<std::uint32_t>(wparam);
        event.value = lparam;
        event.file = self->file;
        event.fraction = self->progress.OnProgress(event.code);
        event.written = self->progress.Written();
        event.verified = self->progress.Verified();
        self->observer.OnProgress(event);
        return 1;
    }
};

struct WindowDeleter {
    void operator()(pf_window *window) const { pf_window_destroy(window); }
};

}  // namespace

std::vector<PlannedFile> FilesSent(const UpdatePlan &plan)
{
    // Entry i+1 is sent when it lies within Num and its bit is the only one
    // that selects a file: bit 0 the boot file, bit 1 the firmware file.
    // Entries beyond the second have no file, whatever their bits say.
    std::vector<PlannedFile> files;
    const std::int32_t entries = std::clamp(plan.targetNum, 0, kMaskBits);
    for (std::int32_t i = 0; i < entries; ++i) {
        const std::uint32_t part = static_cast<std::uint32_t>(plan.selectMask) & (1u << i);
        if (part == 1u) {
            files.push_back({FileKind::Boot, plan.bootFile, 0u, plan.bootOpened});
        } else if (part == 2u) {
            files.push_back({FileKind::Firmware, plan.firmwareFile, static_cast<std::uint32_t>(plan.flashAddress),
                             plan.firmwareOpened});
        }
    }
    return files;
}

std::uint64_t BytesWritten(const PlannedFile &file)
{
    const char *path = file.SentPath().c_str();
    return file.kind == FileKind::Boot ? ImageExtentOfFile(path) : SizeOfFile(path);
}

void OpenFiles(UpdatePlan &plan)
{
    for (const PlannedFile &file : FilesSent(plan)) {
        if (file.opened) {
            continue;
        }
        OpenedFile::Failure failure = OpenedFile::Failure::None;
        std::string reason;
        (file.kind == FileKind::Boot ? plan.bootOpened : plan.firmwareOpened) =
            OpenedFile::Open(file.path, failure, reason);
    }
}

UpdatePlan PlanFromSettings(const settings::Settings &s, std::string programPath)
{
    UpdatePlan plan;
    // A selected entry without a name fails to be read rather than crash.
    if (s.m_nCheck1 == 1) {
        plan.bootFile = s.FileName(1);
    }
    if (s.m_nCheck2 == 1) {
        plan.firmwareFile = s.FileName(2);
    }
    plan.selectMask = s.m_nSelectMask;
    plan.targetNum = s.m_nTargetNum;
    plan.flashAddress = s.m_nFlashAddress;
    plan.writeSize = s.m_nWriteSize;
    plan.reset = s.m_nResetMode == 1;
    if (plan.reset) {
        plan.confirmWithin = std::chrono::seconds(std::max(s.m_nConfirmSeconds, 0));
    }
    plan.saveTo = s.m_bInteractive == 1 ? &s : nullptr;
    plan.unattended = s.m_bInteractive != 1;
    plan.programPath = std::move(programPath);
    return plan;
}

ExitStatus ExitStatusOfIdentification(std::uint32_t failureText)
{
    switch (failureText) {
    case kTextCannotConnect:
    case kTextNotUpdateMode:
        return ExitStatus::NoInstrument;
    default:
        return ExitStatus::UpdateFailed;
    }
}

Updater::Updater(std::string serial, UpdateObserver &observer) : m_serial(std::move(serial)), m_observer(observer) {}

Updater::Updater(FoundAddress place, UpdateObserver &observer)
    : m_serial(place.serial), m_place(std::move(place)), m_observer(observer)
{
}

Updater::~Updater()
{
    Close();
}

void Updater::Close()
{
    CloseConnection(m_connection);
    m_shownConnection = m_connection;
}

IdentifyOutcome Updater::Identify()
{
    return IdentifyIn(IdentifyScope::UpdateModeOnly);
}

IdentifyOutcome Updater::IdentifyIn(IdentifyScope scope)
{
    Close();
    m_observer.OnStage(Stage::Identify);
    m_identity =
        m_place ? ConnectAndIdentify(*m_place, m_connection, scope) : ConnectAndIdentify(m_serial, m_connection, scope);
    m_shownConnection = m_connection;
    // Once told, the front end may end this updater's life: nothing of it
    // is touched after the observer's last call.
    IdentifyOutcome outcome = m_identity;
    m_observer.OnIdentified(outcome);
    return outcome;
}

UpdateResult Updater::NotIdentified()
{
    UpdateResult result;
    result.outcome = UpdateOutcome::NotIdentified;
    // Connected outside update mode (after a Check) counts as not in update mode.
    result.failureText = m_identity.failureText != 0 ? m_identity.failureText
                         : m_connection != -1        ? kTextNotUpdateMode
                                                     : kTextCannotConnect;
    result.exitStatus = ExitStatusOfIdentification(result.failureText);
    return Finish(result);
}

UpdateResult Updater::Run(const UpdatePlan &plan, std::stop_token stop)
{
    if (!Identify().ok) {
        return NotIdentified();
    }
    return Update(plan, std::move(stop));
}

UpdateResult Updater::Check(const UpdatePlan &plan)
{
    if (m_connection == -1 && !IdentifyIn(IdentifyScope::AnyMode).ok) {
        return NotIdentified();
    }
    UpdateResult result;
    std::vector<PlannedFile> files = FilesSent(plan);
    CheckPackages(plan, files, result);
    return Finish(result);
}

UpdateResult Updater::Finish(UpdateResult result)
{
    m_observer.OnFinished(result);
    return result;
}

bool Updater::CheckPackages(const UpdatePlan &plan, std::vector<PlannedFile> &files, UpdateResult &result)
{
    m_observer.OnStage(Stage::Check);
    m_observer.OnFileCount(FileCountOf(files));
    // Every file to be sent is checked before anything is written, from the
    // same open file that is then sent.
    for (PlannedFile &file : files) {
        if (!file.opened) {
            OpenedFile::Failure failure = OpenedFile::Failure::None;
            std::string reason;
            file.opened = OpenedFile::Open(file.path, failure, reason);
            // A path that is there but names no regular file (a FIFO, a
            // device, a folder), or a file too large to send, is refused
            // before the instrument is sent anything. A missing file is left
            // to the download, which reports it.
            if (failure == OpenedFile::Failure::Refused) {
                result.outcome = UpdateOutcome::FileRefused;
                result.exitStatus = ExitStatus::Usage;
                result.file = file.kind;
                result.refusedPath = file.path;
                result.refusedReason = reason;
                m_observer.OnRefused(result);
                return false;
            }
        }
        package::PackageModels models;
        const int checked =
            file.opened ? package::CheckPackageModel(file.opened->Descriptor(), file.path, m_identity.modelLine,
                                                     plan.programPath, models)
                        : package::CheckPackageModel(file.path.c_str(), m_identity.modelLine, plan.programPath, models);
        if (checked != 0) {
            result.outcome = UpdateOutcome::PackageMismatch;
            result.exitStatus = ExitStatus::WrongModel;
            result.file = file.kind;
            result.models = std::move(models);
            m_observer.OnRefused(result);
            return false;
        }
        // The instrument runs its firmware's version after the reboot; a
        // boot file's counts when the firmware file names none.
        if (!models.version.empty() && (file.kind == FileKind::Firmware || result.versionExpected.empty())) {
            result.versionExpected = models.version;
        }
        result.models = std::move(models);
    }
    return true;
}

UpdateResult Updater::Update(const UpdatePlan &plan, std::stop_token stop)
{
    if (m_connection == -1 || !m_identity.updateMode) {
        // Nothing to update: no identification, it failed, or the
        // instrument is not in update mode.
        return NotIdentified();
    }
    UpdateResult result;
    if (plan.unattended && m_identity.serialDiffers) {
        // Another instrument answers at the address chosen, and nobody saw
        // its identity: it is not written.
        result.outcome = UpdateOutcome::SerialMismatch;
        result.exitStatus = ExitStatus::NoInstrument;
        result.serialReported = m_identity.fields[2];
        return Finish(result);
    }
    // The library's message boxes on this thread become OnMessage events
    // while the run lasts.
    const ThreadPresenter presenter(m_observer);
    std::vector<PlannedFile> files = FilesSent(plan);
    std::vector<FileKind> kinds;
    for (const PlannedFile &file : files) {
        kinds.push_back(file.kind);
    }
    m_gate.Plan(kinds);
    if (!CheckPackages(plan, files, result)) {
        return Finish(result);
    }

    ProgressRelay relay{m_observer, JobProgress(FileCountOf(files))};
    // Owned by this thread: the library's sends reach the relay directly.
    // Without one (out of memory) the downloads run without progress.
    const std::unique_ptr<pf_window, WindowDeleter> window(pf_window_create(&ProgressRelay::Proc, &relay));

    m_observer.OnStage(Stage::Download);
    std::int32_t downloaded = 0;
    // No sleep or shutdown from the first write until the last verify ends.
    host::SleepInhibitor::Hold awake;
    for (const PlannedFile &file : files) {
        // Asked in this order: a stop already requested writes no record
        // of a write that will not begin.
        if (stop.stop_requested()) {
            result.stopCause = StopCause::Requested;
            break;
        }
        if (!m_observer.MayBeginFile(file.kind)) {
            result.stopCause = StopCause::History;
            break;
        }
        if (!m_gate.Begin(stop)) {
            result.stopCause = StopCause::Requested;
            break;
        }
        if (!awake.Active()) {
            awake = host::SleepInhibitor::Shared().Acquire();
        }
        const auto writeSize = static_cast<std::uint32_t>(plan.writeSize);
        relay.file = file.kind;
        relay.progress.BeginFile(BytesWritten(file), writeSize);
        m_observer.OnFileKind(file.kind);
        downloaded = downloadFile(m_connection, file.SentPath().c_str(), file.address, writeSize, window.get());
        relay.progress.EndFile();
        m_gate.End();
        if (downloaded != 0) {
            result.file = file.kind;
            break;
        }
        if (file.opened) {
            if (const std::string changed = file.opened->Changed(); !changed.empty()) {
                result.file = file.kind;
                result.changed = file.path + ": " + changed;
                break;
            }
        }
        result.written.push_back(file.kind);
    }
    awake.Release();
    for (const PlannedFile &file : files) {
        if (std::find(result.written.begin(), result.written.end(), file.kind) == result.written.end()) {
            result.notWritten.push_back(file.kind);
        }
    }
    relay.file = FileKind::None;
    m_observer.OnFileKind(FileKind::None);
    result.downloadResult = downloaded;
    if (result.stopCause != StopCause::None) {
        result.exitStatus = ExitStatus::UpdateFailed;
        if (!result.written.empty()) {
            result.outcome = UpdateOutcome::PartlyWritten;
        } else if (result.stopCause == StopCause::History) {
            // Nothing was written: as when the history was refused before
            // the run.
            result.outcome = UpdateOutcome::HistoryRefused;
            result.exitStatus = ExitStatus::Usage;
        } else {
            result.outcome = UpdateOutcome::Stopped;
        }
        return Finish(result);
    }
    if (!result.changed.empty()) {
        // Written and verified, but not the bytes that were checked: the
        // record's digest cannot tell what the instrument holds.
        result.outcome = UpdateOutcome::FileChanged;
        result.exitStatus = ExitStatus::UpdateFailed;
        return Finish(result);
    }
    m_observer.OnDownloadsDone(downloaded);
    if (downloaded != 0) {
        result.outcome = UpdateOutcome::DownloadFailed;
        result.exitStatus = ExitStatus::UpdateFailed;
        return Finish(result);
    }

    result.versionBefore = m_identity.fields[3];
    if (plan.reset && !Reboot(plan, result, stop)) {
        return Finish(result);
    }
    if (plan.saveTo != nullptr) {
        m_observer.OnStage(Stage::Save);
        // As before: a failed write is not reported.
        plan.saveTo->SaveSettings();
    }
    return Finish(result);
}

bool Updater::Reboot(const UpdatePlan &plan, UpdateResult &result, const std::stop_token &stop)
{
    m_observer.OnStage(Stage::Reset);
    result.confirmWithin = plan.confirmWithin;
    // Watching before the command goes out: a quick instrument is not missed.
    std::optional<RebootWatch> watch;
    if (plan.confirmWithin.count() > 0) {
        watch.emplace(m_serial);
    }
    // No reply is read: the instrument is going away.
    if (MioSend(m_connection, ":REBOOT:REBOOT:REBOOT") != MIO_OK) {
        Close();
        result.outcome = UpdateOutcome::ResetFailed;
        result.exitStatus = ExitStatus::UpdateFailed;
        result.failureText = kTextIdentityCannotSend;
        return false;
    }
    if (!watch) {
        return true;
    }
    // The instrument it was is gone; its connection would hold the name
    // that the one coming back is opened by.
    Close();
    m_observer.OnStage(Stage::Confirm);
    const RebootConfirmation back = watch->Wait(plan.confirmWithin, [&stop] { return stop.stop_requested(); });
    if (back.state == RebootState::Confirmed) {
        result.cameBack = true;
        result.versionAfter = back.version;
        // Back, but still running another version than the package holds:
        // the new firmware did not take.
        if (!result.versionExpected.empty() && back.version != result.versionExpected) {
            result.outcome = UpdateOutcome::NotConfirmed;
            result.exitStatus = ExitStatus::NotConfirmed;
            return true;
        }
        result.confirmed = true;
        return true;
    }
    // Written and verified, so the settings are still saved.
    result.confirmStopped = back.state == RebootState::Stopped;
    result.outcome = UpdateOutcome::NotConfirmed;
    result.exitStatus = ExitStatus::NotConfirmed;
    return true;
}

}  // namespace flow
