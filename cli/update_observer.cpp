#include "cli/update_observer.h"

#include "flow/code_names.h"
#include "flow/reboot_confirmation.h"
#include "texts/link_advice.h"
#include "texts/refusal_text.h"
#include "texts/result_text.h"
#include "texts/stage_texts.h"
#include "texts/wizard_strings.h"
#include "texts/written_text.h"

namespace cli {

namespace {

// The versions the result line carries: before, and after a reboot that
// was to be confirmed.
ResultVersions VersionsOf(const flow::UpdateResult &result)
{
    ResultVersions versions;
    versions.before = result.versionBefore;
    if (result.confirmWithin.count() > 0 && result.outcome != flow::UpdateOutcome::ResetFailed) {
        versions.confirmAsked = true;
        versions.confirmed = result.confirmed;
        versions.after = result.versionAfter;
    }
    return versions;
}

}  // namespace

void CliUpdateObserver::OnStage(flow::Stage stage)
{
    const texts::StageText text = texts::TextOfStage(stage);
    m_output.Stage(std::string(text.name), std::string(text.text), m_file);
}

void CliUpdateObserver::OnIdentified(const flow::IdentifyOutcome &outcome)
{
    if (outcome.ok) {
        m_output.Identity(outcome.fields[0], outcome.fields[1], outcome.fields[2], outcome.fields[3]);
        if (outcome.serialDiffers) {
            m_output.Message("Tidewell",
                             "the instrument reports serial number " + outcome.fields[2] + ", not the one chosen",
                             flow::MessageIcon::Warning);
        }
    } else {
        m_holder = outcome.linkHolder;
        if (const std::string advice = texts::LinkAdvice(outcome.linkError, outcome.linkHolder); !advice.empty()) {
            m_output.Message("Tidewell", advice, flow::MessageIcon::Warning);
        }
    }
}

void CliUpdateObserver::OnFileKind(flow::FileKind kind)
{
    m_file = kind;
    m_lastCode = 0;
    const texts::StageText text = texts::TextOfFileKind(kind);
    m_output.Stage(std::string(text.name), std::string(text.text), m_file);
}

void CliUpdateObserver::OnProgress(const flow::ProgressEvent &event)
{
    if (event.code != m_lastCode) {
        if (const texts::StageText text = texts::TextOfProgress(event.code); !text.name.empty()) {
            m_lastCode = event.code;
            m_output.Stage(std::string(text.name), std::string(text.text), m_file, event.code);
        }
    }
    m_output.Progress(event.fraction, event.written, event.verified, m_file);
}

void CliUpdateObserver::OnMessage(std::string_view text, std::string_view caption, flow::MessageIcon icon)
{
    m_output.Message(std::string(caption), std::string(text), icon);
}

void CliUpdateObserver::OnRefused(const flow::UpdateResult &result)
{
    m_output.Message(texts::LoadText(texts::kTextApplicationTitle), texts::RefusalMessage(result),
                     flow::MessageIcon::Error);
}

void CliUpdateObserver::OnFinished(const flow::UpdateResult &result)
{
    if (result.outcome == flow::UpdateOutcome::Success) {
        // Every byte of the job was written and read back.
        m_output.Progress(1.0, m_jobBytes, m_jobBytes, flow::FileKind::None);
    }
    m_output.Finish(FinishedOf(result, ResultTextOf(result)));
}

std::string CliUpdateObserver::ResultTextOf(const flow::UpdateResult &result) const
{
    // The wizard's text for any connection that failed says nothing of a
    // holder the link named: that is what the user can act on.
    if (result.outcome == flow::UpdateOutcome::NotIdentified && !m_holder.empty()) {
        return m_holder + "; nothing was written";
    }
    return texts::ResultText(result);
}

Finished FinishedOf(const flow::UpdateResult &result, std::string text)
{
    // The library's code tells how it ended when a download ran; a refusal
    // before any download, the failed reboot command and a reboot that was
    // not confirmed (the write's code would read as a plain success) have
    // only their name.
    bool numbered = true;
    for (const auto refusal :
         {flow::UpdateOutcome::NotIdentified, flow::UpdateOutcome::PackageMismatch, flow::UpdateOutcome::FileRefused,
          flow::UpdateOutcome::ResetFailed, flow::UpdateOutcome::Stopped, flow::UpdateOutcome::NotConfirmed,
          flow::UpdateOutcome::PartlyWritten, flow::UpdateOutcome::HistoryRefused, flow::UpdateOutcome::FileChanged,
          flow::UpdateOutcome::SerialMismatch}) {
        numbered = numbered && result.outcome != refusal;
    }
    return {result.downloadResult,
            std::string(flow::ResultCodeName(result)),
            numbered,
            std::string(flow::to_string(result.outcome)),
            std::move(text),
            result.exitStatus,
            VersionsOf(result)};
}

}  // namespace cli
