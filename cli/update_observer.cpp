#include "cli/update_observer.h"

#include "wizard/code_names.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "wizard/link_advice.h"
#include "wizard/reboot_confirmation.h"
#include "wizard/updater.h"
#include "wizard/wizard_strings.h"

namespace cli {

namespace {

const char *StageName(wizard::Stage stage)
{
    switch (stage) {
    case wizard::Stage::Identify:
        return "identify";
    case wizard::Stage::Check:
        return "check";
    case wizard::Stage::Download:
        return "download";
    case wizard::Stage::Reset:
        return "reset";
    case wizard::Stage::Confirm:
        return "confirm";
    case wizard::Stage::Save:
        return "save";
    }
    return "";
}

const char *StageText(wizard::Stage stage)
{
    switch (stage) {
    case wizard::Stage::Identify:
        return "Identifying.";
    case wizard::Stage::Check:
        return "Checking the files against the model.";
    case wizard::Stage::Download:
        return "The firmware update was begun.";
    case wizard::Stage::Reset:
        return "Rebooting the instrument.";
    case wizard::Stage::Confirm:
        return "Waiting for the instrument to come back.";
    case wizard::Stage::Save:
        return "Saving the settings.";
    }
    return "";
}

// The wizard's stage texts of the library's progress codes.
std::pair<const char *, const char *> ProgressStage(std::uint32_t code)
{
    switch (code) {
    case PROGRESS_PREPARE:
        return {"prepare", "The data transfer is begun."};
    case PROGRESS_FILE_READ:
        return {"read-file", "File reading."};
    case PROGRESS_WRITE:
        return {"write", "Transmitting (write)."};
    case PROGRESS_READ:
        return {"read-back", "Transmitting (read)."};
    case PROGRESS_VERIFY:
        return {"verify", "Verify beginning."};
    default:
        return {nullptr, nullptr};
    }
}

unsigned StyleOf(wizard::MessageIcon icon)
{
    switch (icon) {
    case wizard::MessageIcon::Information:
        return PF_MB_ICONINFORMATION;
    case wizard::MessageIcon::Warning:
        return PF_MB_ICONWARNING;
    case wizard::MessageIcon::Error:
        return PF_MB_ICONERROR;
    case wizard::MessageIcon::Question:
        return PF_MB_ICONQUESTION;
    }
    return 0;
}

// The versions the result line carries: before, and after a reboot that
// was to be confirmed.
ResultVersions VersionsOf(const wizard::UpdateResult &result)
{
    ResultVersions versions;
    versions.before = result.versionBefore;
    if (result.confirmWithin.count() > 0 && result.outcome != wizard::UpdateOutcome::ResetFailed) {
        versions.confirmAsked = true;
        versions.confirmed = result.confirmed;
        versions.after = result.versionAfter;
    }
    return versions;
}

}  // namespace

void CliUpdateObserver::PassOnStop()
{
    if (m_stop.requested && m_updater != nullptr) {
        m_updater->RequestStop();
    }
}

void CliUpdateObserver::OnStage(wizard::Stage stage)
{
    PassOnStop();
    m_output.Stage(StageName(stage), StageText(stage), m_fileKind, false);
}

void CliUpdateObserver::OnIdentified(const wizard::IdentifyOutcome &outcome)
{
    PassOnStop();
    if (outcome.ok) {
        m_output.Identity(outcome.fields[0], outcome.fields[1], outcome.fields[2], outcome.fields[3]);
    } else if (const std::string advice = wizard::LinkAdvice(outcome.linkError, outcome.linkHolder); !advice.empty()) {
        m_output.Message("Tidewell", advice, StyleOf(wizard::MessageIcon::Warning));
    }
}

void CliUpdateObserver::OnFileKind(wizard::FileKind kind)
{
    PassOnStop();
    m_fileKind = static_cast<int>(kind);
    m_lastCode = 0;
    if (kind == wizard::FileKind::None) {
        m_output.Stage("download", "Downloads ended.", 0, false);
    } else {
        m_output.Stage("download", kind == wizard::FileKind::Boot ? "Sending the boot file." : "Sending the firmware file.",
                       m_fileKind, true);
    }
}

void CliUpdateObserver::OnProgress(const wizard::ProgressEvent &event)
{
    if (event.code != m_lastCode) {
        const auto [name, text] = ProgressStage(event.code);
        if (name != nullptr) {
            m_lastCode = event.code;
            m_output.Stage(name, text, m_fileKind, true);
        }
    }
    m_output.Progress(event.fraction, static_cast<std::uint64_t>(event.fraction * static_cast<double>(m_jobBytes)),
                      m_fileKind);
}

void CliUpdateObserver::OnMessage(std::string_view text, std::string_view caption, wizard::MessageIcon icon)
{
    m_output.Message(std::string(caption), std::string(text), StyleOf(icon));
}

void CliUpdateObserver::OnFinished(const wizard::UpdateResult &result)
{
    if (result.outcome == wizard::UpdateOutcome::Success) {
        m_output.Progress(1.0, m_jobBytes, 0);
    }
    m_output.Result(result.downloadResult, std::string(wizard::ResultCodeName(result)),
                    ResultText(result), static_cast<int>(result.exitStatus),
                    std::string(wizard::OutcomeName(result.outcome)), VersionsOf(result));
}

std::string ResultText(const wizard::UpdateResult &result)
{
    switch (result.outcome) {
    case wizard::UpdateOutcome::Success:
        if (const std::string confirmation = wizard::ConfirmationText(result); !confirmation.empty()) {
            return confirmation;
        }
        return "updated";
    case wizard::UpdateOutcome::NotConfirmed:
        return wizard::ConfirmationText(result);
    case wizard::UpdateOutcome::NotIdentified:
    case wizard::UpdateOutcome::ResetFailed:
        return wizard::LoadText(result.failureText);
    case wizard::UpdateOutcome::PackageMismatch:
        return wizard::PackageMismatchText(result.models);
    case wizard::UpdateOutcome::FileRefused:
        return result.refusal;
    case wizard::UpdateOutcome::DownloadFailed:
        return std::string(result.file == wizard::FileKind::Boot ? "the boot file" : "the firmware file") +
               " could not be written (" + std::string(wizard::RomfeedResultName(result.downloadResult)) + ")";
    case wizard::UpdateOutcome::Stopped:
        return "stopped before writing began";
    }
    return "";
}

}  // namespace cli
