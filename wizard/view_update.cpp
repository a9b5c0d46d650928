// The update: the transfer page, the progress display and the end page.
#include <QCheckBox>
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "controls/label.h"
#include "flow/identification.h"
#include "flow/message_icon.h"
#include "flow/reboot_confirmation.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "texts/result_text.h"
#include "texts/stage_texts.h"
#include "texts/written_text.h"
#include "wizard/flow_adapter.h"
#include "wizard/tidewell_view.h"
#include "wizard/view_text.h"

namespace wizard {

bool CTidewellView::StartWorker(std::function<void()> job)
{
    if (m_hWorker.joinable()) {
        m_hWorker.join();  // the last worker, which has sent its last message
    }
    if (!m_window) {
        return false;
    }
    m_workerDone = false;
    try {
        m_hWorker = std::thread([this, job = std::move(job)] {
            job();
            m_workerDone = true;
        });
    } catch (const std::system_error &) {
        m_workerDone = true;
        return false;
    }
    return true;
}

int CTidewellView::StartUpdate()
{
    if (!m_updater || UpdateRunning()) {
        return 0;
    }
    UpdateData(true);
    if (!HistoryAllowsUpdate()) {
        return 0;
    }
    m_plan = std::make_unique<flow::UpdatePlan>(flow::PlanFromSettings(m_settings, m_strProgramPath));
    // Checked, hashed and sent from these open files.
    flow::OpenFiles(*m_plan);
    // The wizard has no stop of its own: only a required history that
    // cannot record keeps a file from being begun.
    m_recorder->SetPlan(*m_plan);
    if (!StartWorker([updater = m_updater.get(), plan = m_plan.get()] { updater->Update(*plan); })) {
        // No worker, so no WM_UPDATE_FINISHED would ever come: stay on the
        // identity page and let the user try again.
        m_plan.reset();
        m_labelStatus->setText(QStringLiteral("The update could not be started."));
        m_labelStatus->repaint();
        return 0;
    }

    RestoreStatusLook();
    ClearDetailLabels();
    m_labelGuide->ChangeText(Text(texts::kTextKeepPower));
    m_labelGuide->BlinkText(true);
    m_labelStatus->ChangeText(Text(texts::kTextUpdateBegun));
    for (QWidget *control :
         std::initializer_list<QWidget *>{m_start, m_back, m_browse1, m_browse2, m_check1, m_check2}) {
        control->setEnabled(false);
        control->repaint();
    }
    if (m_host != nullptr) {
        m_host->EnableCloseCommand(false);
    }
    m_bExitEnabled = 0;
    m_nTransferTimer = startTimer(100);
    m_progress->setRange(0, kProgressRange);
    m_nProgressPos = 0;
    return 1;
}

std::intptr_t CTidewellView::OnDownloadProgress(std::uintptr_t code, std::intptr_t value)
{
    if (m_bDestroying) {
        return 1;
    }
    QString prefix;
    switch (m_nProgressFileKind) {
    case 0:
        break;
    case 1:
        prefix = QStringLiteral("[boot]:");
        break;
    case 2:
        prefix = QStringLiteral("[firm]:");
        break;
    default:
        m_nProgressFileKind = 0;
        break;
    }
    switch (code) {
    case PROGRESS_FILE_COUNT:
        m_nProgressFileCount = static_cast<std::int32_t>(value);
        break;
    case PROGRESS_FILE_KIND:
        m_nProgressFileKind = static_cast<std::int32_t>(value);
        break;
    case PROGRESS_PREPARE:
    case PROGRESS_FILE_READ:
    case PROGRESS_WRITE:
    case PROGRESS_READ:
    case PROGRESS_VERIFY: {
        // The label shows the stage's text with a space after it.
        m_labelStatus->ChangeText(prefix +
                                  QString::fromUtf8(texts::TextOfProgress(static_cast<std::uint32_t>(code)).text) +
                                  QLatin1Char(' '));
        m_labelStatus->BlinkText(false);
        m_labelStatus->ChangeTextColor(Black());
        // Unsigned 32-bit arithmetic, as the values come; a stage before any
        // file count counts as one file instead of dividing by zero.
        const auto files = static_cast<std::uint32_t>(m_nProgressFileCount);
        const auto step = static_cast<std::uint32_t>(value) / (files != 0 ? files : 1u);
        m_nProgressPos = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_nProgressPos) + step);
        m_progress->setValue(std::clamp(m_nProgressPos, m_progress->minimum(), m_progress->maximum()));
        break;
    }
    default:
        break;
    }
    return 1;
}

std::intptr_t CTidewellView::OnUpdateFinished(std::uintptr_t result_word, std::intptr_t /*unused*/)
{
    // The downloads have ended: the end page. The flow goes on with the
    // reset and the saving, and ends with WM_FLOW_FINISHED.
    const auto result = static_cast<std::int32_t>(result_word);
    m_lastResult = result;
    if (m_nTransferTimer != 0) {
        killTimer(m_nTransferTimer);
        m_nTransferTimer = 0;
    }
    if (m_bDestroying) {
        return 0;
    }
    m_progress->setValue(kProgressRange);
    if (m_host != nullptr) {
        m_host->EnableCloseCommand(true);
    }
    m_bExitEnabled = 1;
    ClearDetailLabels();

    if (result == 0) {
        m_labelGuide->ChangeText(Text(texts::kTextNormalEnd));
        m_labelGuide->BlinkText(false);
        m_labelGuide->ChangeTextColor(Black());
        m_labelStatus->ChangeText(QString::fromStdString(m_settings.m_strSuccessText));
        m_labelStatus->ChangeTextColor(Black());
    } else {
        m_labelGuide->ChangeText(Text(texts::kTextAbnormalEnd));
        m_labelGuide->BlinkText(false);
        m_labelGuide->ChangeTextColor(Red());
        m_labelStatus->ChangeText(QString::fromStdString(m_settings.m_strErrorText) +
                                  QStringLiteral(" (%1)").arg(result));
        m_labelStatus->ChangeTextColor(Red());
    }
    m_start->setText(Text(texts::kTextExit));
    m_start->setEnabled(true);
    m_back->setEnabled(false);
    return 0;
}

std::intptr_t CTidewellView::OnFlowMessage(const FlowMessage &message)
{
    const std::string text(message.text);
    const std::string caption(message.caption);
    pf_message_box(text.c_str(), caption.c_str(), PF_MB_OK | flow::StyleOfIcon(message.icon));
    return 0;
}

std::intptr_t CTidewellView::OnFlowFinished(const flow::UpdateResult &result)
{
    m_plan.reset();
    if (m_nTransferTimer != 0) {
        killTimer(m_nTransferTimer);
        m_nTransferTimer = 0;
    }
    if (m_bDestroying) {
        return 0;
    }
    m_bExitEnabled = 1;
    if (m_host != nullptr) {
        m_host->EnableCloseCommand(true);
    }
    switch (result.outcome) {
    case flow::UpdateOutcome::PackageMismatch:
        // Its message has been shown and closed: the program ends, as it
        // always has after a package for another model.
        EndProgram(static_cast<int>(flow::ExitStatus::WrongModel));
        return 0;
    case flow::UpdateOutcome::FileRefused:
        // Its message has been shown and closed: nothing was sent, and the
        // program ends as after a package for another model.
        EndProgram(static_cast<int>(flow::ExitStatus::Usage));
        return 0;
    case flow::UpdateOutcome::ResetFailed:
        // The reboot command could not be sent: the connection is closed.
        ClearDetailLabels();
        m_labelMaker->setText(Text(texts::kTextIdentityCannotSend));
        m_labelMaker->repaint();
        if (m_host != nullptr) {
            m_host->EndPageShown();
        }
        // An automatic run ends with the update's failure rather than leave
        // a window open that nobody will close.
        if (m_settings.m_bInteractive == 0) {
            EndProgram(static_cast<int>(flow::ExitStatus::UpdateFailed));
        }
        return 0;
    case flow::UpdateOutcome::Stopped:
    case flow::UpdateOutcome::PartlyWritten:
    case flow::UpdateOutcome::HistoryRefused:
    case flow::UpdateOutcome::FileChanged:
    case flow::UpdateOutcome::SerialMismatch:
        // The downloads did not all run: no end page was shown for them.
        ShowUnfinishedEnd(result);
        if (m_host != nullptr) {
            m_host->EndPageShown();
        }
        if (m_settings.m_bInteractive == 0) {
            EndProgram(flow::StatusValue(result.exitStatus));
        }
        return 0;
    case flow::UpdateOutcome::NotConfirmed:
        // Written, but it did not come back from the reboot in time.
        ShowConfirmation(result);
        if (m_host != nullptr) {
            m_host->EndPageShown();
        }
        if (m_settings.m_bInteractive == 0) {
            EndProgram(static_cast<int>(flow::ExitStatus::NotConfirmed));
        }
        return 0;
    default:
        break;
    }
    ShowConfirmation(result);
    if (m_host != nullptr) {
        m_host->EndPageShown();
    }
    if (m_settings.m_bInteractive == 0) {
        OnStart();
    }
    return 0;
}

void CTidewellView::ShowUnfinishedEnd(const flow::UpdateResult &result)
{
    m_progress->setValue(kProgressRange);
    ClearDetailLabels();
    m_labelGuide->ChangeText(Text(texts::kTextAbnormalEnd));
    m_labelGuide->BlinkText(false);
    m_labelGuide->ChangeTextColor(Red());
    m_labelStatus->ChangeText(QString::fromStdString(m_settings.m_strErrorText));
    m_labelStatus->ChangeTextColor(Red());
    // What the instrument got, on the free detail line.
    const std::string written =
        result.outcome == flow::UpdateOutcome::Stopped ? "stopped before writing began" : texts::WrittenText(result);
    m_labelMaker->setText(QString::fromStdString(written));
    m_labelMaker->repaint();
    m_start->setText(Text(texts::kTextExit));
    m_start->setEnabled(true);
    m_back->setEnabled(false);
}

void CTidewellView::ShowConfirmation(const flow::UpdateResult &result)
{
    // On the end page's free detail line; the page's own texts stay.
    const std::string text = texts::ConfirmationText(result);
    if (text.empty()) {
        return;
    }
    m_labelMaker->setText(QString::fromStdString(text));
    m_labelMaker->repaint();
}

void CTidewellView::WaitForWorker()
{
    if (!m_hWorker.joinable()) {
        return;
    }
    // The worker may still be sending: keep handling its messages (and the
    // message boxes it asks the UI thread for) until it has finished.
    while (!m_workerDone) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_window) {
            pf_window_process(m_window.get(), 20);
        }
    }
    m_hWorker.join();
}

}  // namespace wizard
