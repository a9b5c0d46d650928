// The update history in the wizard: the file is made ready when the first
// instrument is identified, the recorder rides beside the view's own
// observer, and the identity page tells when the chosen instrument's last
// update was cut off or did not write every file.
//
// Settings ([History] in the settings file):
//   Require=1   no update starts while the history cannot be written
//               (default 0: the update goes on without it, after a warning)
//   Path=FILE   the history file when TIDEWELL_HISTORY is not set (default
//               $XDG_STATE_HOME/tidewell/history.sqlite)
#include <QFontInfo>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "controls/dialog_units.h"
#include "controls/label.h"
#include "controls/text_fit.h"
#include "flow/reboot_confirmation.h"
#include "history/history_file.h"
#include "history/run_reader.h"
#include "package/package_check.h"
#include "platform/message_box.h"
#include "platform/profile.h"
#include "texts/history_problem_text.h"
#include "texts/interrupted_text.h"
#include "texts/refusal_text.h"
#include "texts/result_text.h"
#include "texts/wizard_strings.h"
#include "texts/written_text.h"
#include "wizard/tidewell_view.h"
#include "wizard/view_text.h"

namespace wizard {

namespace {

// Below this a warning would be hard to read; the longest one fits above it.
constexpr int kSmallestWarningHeight = 8;

std::string ChosenHistoryPath(const std::string &settingsPath)
{
    const char *shared = std::getenv("TIDEWELL_HISTORY");
    if ((shared == nullptr || *shared == '\0') && !settingsPath.empty()) {
        char path[4096] = {};
        if (pf_get_profile_string("History", "Path", "", path, sizeof path, settingsPath.c_str()) > 0) {
            return path;
        }
    }
    return history::DefaultHistoryPath();
}

}  // namespace

std::string CTidewellView::HistoryFilePath() const
{
    return ChosenHistoryPath(m_settings.m_strSettingsPath);
}

void CTidewellView::PrepareHistoryOnce()
{
    if (m_historyPrepared) {
        return;
    }
    m_historyPrepared = true;
    const char *settingsPath = m_settings.m_strSettingsPath.c_str();
    m_historyRequired = pf_get_profile_int("History", "Require", 0, settingsPath) != 0;
    m_historyPath = HistoryFilePath();
    const history::Preparation preparation = history::PrepareHistory(m_historyPath);
    m_historyUsable = preparation.Usable();
    if (preparation.state == history::Preparation::State::Ready) {
        return;
    }
    m_historyProblem =
        preparation.Usable() ? preparation.warning : "The update history cannot be written: " + preparation.warning;
    std::fprintf(stderr, "Tidewell: %s\n", m_historyProblem.c_str());
    const bool unattended = m_host != nullptr && m_host->UnattendedWaitMs() >= 0;
    if (!unattended && !(m_historyRequired && !m_historyUsable)) {
        // Told once; a required history that fails is told when an update
        // is refused.
        pf_message_box(m_historyProblem.c_str(), texts::LoadText(texts::kTextApplicationTitle),
                       PF_MB_OK | PF_MB_ICONWARNING);
    }
}

flow::UpdateObserver &CTidewellView::FlowObserver()
{
    PrepareHistoryOnce();
    record::RecorderSetup setup;
    setup.historyPath = m_historyUsable ? m_historyPath : std::string();
    setup.frontEnd = record::kFrontEndWizard;
    setup.programVersion = TIDEWELL_VERSION;
    setup.required = m_historyRequired;
    // Runs on the worker: the standard error only, never a box that waits.
    setup.warn = [](const flow::HistoryProblem &problem) {
        std::fprintf(stderr, "Tidewell: %s\n", texts::HistoryProblemText(problem).c_str());
    };
    // The texts of the end page and of the flow's messages.
    setup.resultText = [words = texts::EndWords{m_settings.m_strSuccessText, m_settings.m_strErrorText}](
                           const flow::UpdateResult &result) { return texts::ResultText(result, &words); };
    m_recorder = std::make_unique<record::HistoryRecorder>(std::move(setup));
    m_observers = std::make_unique<flow::ObserverPair>(*m_recorder, *m_adapter);
    return *m_observers;
}

bool CTidewellView::HistoryAllowsUpdate()
{
    if (!m_historyRequired || m_historyUsable) {
        return true;
    }
    const std::string text = m_historyProblem + " (the settings require it, so nothing is written)";
    std::fprintf(stderr, "Tidewell: %s\n", text.c_str());
    if (m_host != nullptr && m_host->UnattendedWaitMs() >= 0) {
        EndProgram(static_cast<int>(flow::ExitStatus::Usage));
        return false;
    }
    pf_message_box(text.c_str(), texts::LoadText(texts::kTextApplicationTitle), PF_MB_OK | PF_MB_ICONERROR);
    return false;
}

void CTidewellView::ShowInterruptedUpdate(const std::string &serial)
{
    if (!m_historyUsable) {
        return;
    }
    history::RunReader reader;
    std::optional<history::InstrumentRecord> record;
    if (reader.Open(m_historyPath) || reader.Instrument(serial, record) || !record) {
        return;
    }
    const std::string text = texts::UpdateAgainText(*record);
    if (text.empty()) {
        return;
    }
    ShowStatusWarning(QString::fromStdString(text));
    if (m_host != nullptr && m_host->UnattendedWaitMs() >= 0) {
        std::fprintf(stderr, "Tidewell: %s\n", text.c_str());
    }
}

void CTidewellView::ShowStatusWarning(const QString &text)
{
    if (!m_statusBeforeWarning) {
        m_statusBeforeWarning =
            StatusLook{m_labelStatus->geometry(), m_labelStatus->FontHeight(), m_labelStatus->TextColor()};
    }
    // A little space is left above the identity lines, so that the warning
    // does not run into them.
    const int gap = controls::MapDialogRect(controls::BaseUnitsOf(font()), 0, 0, 0, 2).height();
    const QRect box = m_statusBeforeWarning->box;
    m_labelStatus->setGeometry(box.x(), box.y(), box.width(),
                               std::max(box.height(), m_labelMaker->y() - gap - box.y()));
    const int height =
        controls::FittingPixelHeight(m_labelStatus->FontDescription(), text, m_labelStatus->contentsRect().size(),
                                     QFontInfo(m_labelStatus->font()).pixelSize(), kSmallestWarningHeight);
    m_labelStatus->ChangeFontHeight(height);
    m_labelStatus->ChangeText(text);
    m_labelStatus->ChangeTextColor(Red());
}

void CTidewellView::RestoreStatusLook()
{
    if (!m_statusBeforeWarning) {
        return;
    }
    const StatusLook look = *std::exchange(m_statusBeforeWarning, std::nullopt);
    m_labelStatus->setGeometry(look.box);
    if (look.fontHeight < 0) {
        m_labelStatus->ChangeFontHeight(-look.fontHeight);
    }
    m_labelStatus->ChangeTextColor(look.colour);
}

}  // namespace wizard
