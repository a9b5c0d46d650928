#include "cli/update_observer.h"

#include "wizard/code_names.h"
#include "wizard/link_advice.h"
#include "wizard/reboot_confirmation.h"
#include "wizard/stage_texts.h"
#include "wizard/wizard_strings.h"
#include "wizard/written_text.h"

namespace cli {

namespace {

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

void CliUpdateObserver::OnStage(wizard::Stage stage)
{
    const wizard::StageText text = wizard::TextOfStage(stage);
    m_output.Stage(std::string(text.name), std::string(text.text), m_file);
}

void CliUpdateObserver::OnIdentified(const wizard::IdentifyOutcome &outcome)
{
    if (outcome.ok) {
        m_output.Identity(outcome.fields[0], outcome.fields[1], outcome.fields[2], outcome.fields[3]);
        if (outcome.serialDiffers) {
            m_output.Message("Tidewell",
                             "the instrument reports serial number " + outcome.fields[2] + ", not the one chosen",
                             wizard::MessageIcon::Warning);
        }
    } else {
        m_holder = outcome.linkHolder;
        if (const std::string advice = wizard::LinkAdvice(outcome.linkError, outcome.linkHolder); !advice.empty()) {
            m_output.Message("Tidewell", advice, wizard::MessageIcon::Warning);
        }
    }
}

void CliUpdateObserver::OnFileKind(wizard::FileKind kind)
{
    m_file = kind;
    m_lastCode = 0;
    const wizard::StageText text = wizard::TextOfFileKind(kind);
    m_output.Stage(std::string(text.name), std::string(text.text), m_file);
}

void CliUpdateObserver::OnProgress(const wizard::ProgressEvent &event)
{
    if (event.code != m_lastCode) {
        if (const wizard::StageText text = wizard::TextOfProgress(event.code); !text.name.empty()) {
            m_lastCode = event.code;
            m_output.Stage(std::string(text.name), std::string(text.text), m_file);
        }
    }
    m_output.Progress(event.fraction, event.written, event.verified, m_file);
}

void CliUpdateObserver::OnMessage(std::string_view text, std::string_view caption, wizard::MessageIcon icon)
{
    m_output.Message(std::string(caption), std::string(text), icon);
}

void CliUpdateObserver::OnFinished(const wizard::UpdateResult &result)
{
    if (result.outcome == wizard::UpdateOutcome::Success) {
        // Every byte of the job was written and read back.
        m_output.Progress(1.0, m_jobBytes, m_jobBytes, wizard::FileKind::None);
    }
    m_output.Finish(FinishedOf(result, ResultTextOf(result)));
}

std::string CliUpdateObserver::ResultTextOf(const wizard::UpdateResult &result) const
{
    // The wizard's text for any connection that failed says nothing of a
    // holder the link named: that is what the user can act on.
    if (result.outcome == wizard::UpdateOutcome::NotIdentified && !m_holder.empty()) {
        return m_holder + "; nothing was written";
    }
    return ResultText(result);
}

Finished FinishedOf(const wizard::UpdateResult &result, std::string text)
{
    // The library's code tells how it ended when a download ran; a refusal
    // before any download, the failed reboot command and a reboot that was
    // not confirmed (the write's code would read as a plain success) have
    // only their name.
    bool numbered = true;
    for (const auto refusal : {wizard::UpdateOutcome::NotIdentified, wizard::UpdateOutcome::PackageMismatch,
                               wizard::UpdateOutcome::FileRefused, wizard::UpdateOutcome::ResetFailed,
                               wizard::UpdateOutcome::Stopped, wizard::UpdateOutcome::NotConfirmed,
                               wizard::UpdateOutcome::PartlyWritten, wizard::UpdateOutcome::HistoryRefused,
                               wizard::UpdateOutcome::FileChanged, wizard::UpdateOutcome::SerialMismatch}) {
        numbered = numbered && result.outcome != refusal;
    }
    return {result.downloadResult,
            std::string(wizard::ResultCodeName(result)),
            numbered,
            std::string(wizard::OutcomeName(result.outcome)),
            std::move(text),
            result.exitStatus,
            VersionsOf(result)};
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
        return "the " +
               std::string(wizard::FileWords(result.file == wizard::FileKind::Boot ? wizard::FileKind::Boot
                                                                                   : wizard::FileKind::Firmware)) +
               " could not be written (" + std::string(wizard::RomfeedResultName(result.downloadResult)) + ")" +
               (result.written.empty() ? "" : "; the boot file was written and verified");
    case wizard::UpdateOutcome::Stopped:
        return "stopped before writing began";
    case wizard::UpdateOutcome::PartlyWritten:
    case wizard::UpdateOutcome::HistoryRefused:
    case wizard::UpdateOutcome::FileChanged:
    case wizard::UpdateOutcome::SerialMismatch:
        return wizard::WrittenText(result);
    }
    return "";
}

}  // namespace cli
