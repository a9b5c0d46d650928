#include "wizard/updater.h"

#include <algorithm>
#include <memory>

#include "link/meterio.h"
#include "platform/regular_file.h"
#include "platform/window.h"
#include "romfeed/romfeed.h"
#include "settings/settings.h"
#include "wizard/job_progress.h"
#include "wizard/wizard_strings.h"

namespace wizard {

namespace {

// Entries beyond the 32nd have no bit in the mask; entries beyond the second
// never have one set, so they are skipped either way.
constexpr std::int32_t kMaskBits = 32;

FileKind KindOfEntry(const UpdatePlan &plan, std::int32_t index)
{
    const std::uint32_t part = static_cast<std::uint32_t>(plan.selectMask) & (1u << index);
    if (part == 1u) {
        return FileKind::Boot;
    }
    if (part == 2u) {
        return FileKind::Firmware;
    }
    return FileKind::None;
}

std::int32_t EntriesOf(const UpdatePlan &plan)
{
    return std::clamp(plan.targetNum, 0, kMaskBits);
}

const std::string &FileOf(const UpdatePlan &plan, FileKind kind)
{
    return kind == FileKind::Boot ? plan.bootFile : plan.firmwareFile;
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
        self->observer.OnProgress(event);
        return 1;
    }
};

struct WindowDeleter {
    void operator()(pf_window *window) const { pf_window_destroy(window); }
};

}  // namespace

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
    plan.saveTo = s.m_bInteractive == 1 ? &s : nullptr;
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
    Close();
    m_observer.OnStage(Stage::Identify);
    m_identity = ConnectAndIdentify(m_serial, m_connection);
    m_shownConnection = m_connection;
    // Once told, the front end may end this updater's life: nothing of it
    // is touched after the observer's last call.
    IdentifyOutcome outcome = m_identity;
    m_observer.OnIdentified(outcome);
    return outcome;
}

UpdateResult Updater::Run(const UpdatePlan &plan)
{
    if (!Identify().ok) {
        UpdateResult result;
        result.outcome = UpdateOutcome::NotIdentified;
        result.failureText = m_identity.failureText;
        result.exitStatus = ExitStatusOfIdentification(m_identity.failureText);
        return Finish(result);
    }
    return Update(plan);
}

UpdateResult Updater::Check(const UpdatePlan &plan)
{
    UpdateResult result;
    if (m_connection == -1 && !Identify().ok) {
        result.outcome = UpdateOutcome::NotIdentified;
        result.failureText = m_identity.failureText;
        result.exitStatus = ExitStatusOfIdentification(m_identity.failureText);
        return Finish(result);
    }
    CheckPackages(plan, result);
    return Finish(result);
}

UpdateResult Updater::Finish(UpdateResult result)
{
    m_observer.OnFinished(result);
    return result;
}

bool Updater::CheckPackages(const UpdatePlan &plan, UpdateResult &result)
{
    m_observer.OnStage(Stage::Check);
    m_observer.OnFileCount(plan.selectMask == 3 ? 2 : 1);
    // Every selected file is checked before anything is written.
    for (std::int32_t i = 0; i < EntriesOf(plan); ++i) {
        const FileKind kind = KindOfEntry(plan, i);
        if (kind == FileKind::None) {
            continue;
        }
        // A path that is there but names no regular file (a FIFO, a device,
        // a folder) cannot be a boot or firmware file: refused before the
        // instrument is sent anything. A missing file is left to the
        // download, which reports it.
        const std::string &file = FileOf(plan, kind);
        if (const platform::RegularFile opened(file); opened.IsNoRegularFile()) {
            result.outcome = UpdateOutcome::FileRefused;
            result.exitStatus = ExitStatus::SettingsRefused;
            result.file = kind;
            result.refusal = file + ": " + opened.Reason();
            m_observer.OnMessage(FormatText(kTextFileRefused, {file, opened.Reason()}),
                                 LoadText(kTextApplicationTitle), MessageIcon::Error);
            return false;
        }
        PackageModels models;
        if (CheckPackageModel(file.c_str(), m_identity.modelLine, plan.programPath, models) != 0) {
            result.outcome = UpdateOutcome::PackageMismatch;
            result.exitStatus = ExitStatus::WrongModel;
            result.file = kind;
            result.models = std::move(models);
            m_observer.OnMessage(PackageMismatchText(result.models), LoadText(kTextApplicationTitle),
                                 MessageIcon::Error);
            return false;
        }
    }
    return true;
}

UpdateResult Updater::Update(const UpdatePlan &plan)
{
    UpdateResult result;
    if (m_connection == -1) {
        // Nothing to update: no identification, or it failed.
        result.outcome = UpdateOutcome::NotIdentified;
        result.failureText = m_identity.failureText != 0 ? m_identity.failureText : kTextCannotConnect;
        result.exitStatus = ExitStatusOfIdentification(result.failureText);
        return Finish(result);
    }
    if (!CheckPackages(plan, result)) {
        return Finish(result);
    }

    ProgressRelay relay{m_observer, JobProgress(plan.selectMask == 3 ? 2 : 1)};
    // Owned by this thread: the library's sends reach the relay directly.
    // Without one (out of memory) the downloads run without progress.
    const std::unique_ptr<pf_window, WindowDeleter> window(pf_window_create(&ProgressRelay::Proc, &relay));

    m_observer.OnStage(Stage::Download);
    std::int32_t downloaded = 0;
    bool stopped = false;
    for (std::int32_t i = 0; i < EntriesOf(plan) && downloaded == 0; ++i) {
        const FileKind kind = KindOfEntry(plan, i);
        if (kind == FileKind::None) {
            continue;
        }
        if (m_stop) {
            stopped = true;
            break;
        }
        const std::string &file = FileOf(plan, kind);
        const auto writeSize = static_cast<std::uint32_t>(plan.writeSize);
        const std::uint32_t address = kind == FileKind::Boot ? 0u : static_cast<std::uint32_t>(plan.flashAddress);
        relay.file = kind;
        relay.progress.BeginFile(kind == FileKind::Boot ? ImageExtentOfFile(file.c_str()) : SizeOfFile(file.c_str()),
                                 writeSize);
        m_observer.OnFileKind(kind);
        m_writing = true;
        downloaded = downloadFile(m_connection, file.c_str(), address, writeSize, window.get());
        m_writing = false;
        relay.progress.EndFile();
        if (downloaded != 0) {
            result.file = kind;
        }
    }
    relay.file = FileKind::None;
    m_observer.OnFileKind(FileKind::None);
    result.downloadResult = downloaded;
    if (stopped) {
        result.outcome = UpdateOutcome::Stopped;
        result.exitStatus = ExitStatus::UpdateFailed;
        return Finish(result);
    }
    m_observer.OnDownloadsDone(downloaded);
    if (downloaded != 0) {
        result.outcome = UpdateOutcome::DownloadFailed;
        result.exitStatus = ExitStatus::UpdateFailed;
        return Finish(result);
    }

    if (plan.reset) {
        m_observer.OnStage(Stage::Reset);
        // No reply is read: the instrument is going away.
        if (MioSend(m_connection, ":REBOOT:REBOOT:REBOOT") != MIO_OK) {
            Close();
            result.outcome = UpdateOutcome::ResetFailed;
            result.exitStatus = ExitStatus::UpdateFailed;
            result.failureText = kTextIdentityCannotSend;
            return Finish(result);
        }
    }
    if (plan.saveTo != nullptr) {
        m_observer.OnStage(Stage::Save);
        // As before: a failed write is not reported.
        plan.saveTo->SaveSettings();
    }
    return Finish(result);
}

}  // namespace wizard
