// The update: the transfer page, the progress display and the end page.
#include <QCheckBox>
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <string_view>
#include <system_error>

#include "app/label.h"
#include "link/meterio.h"
#include "romfeed/romfeed.h"
#include "wizard/identification.h"
#include "wizard/update_worker.h"
#include "wizard/view/tidewell_view.h"
#include "wizard/view/view_text.h"

namespace wizard::view {

// Kept between messages: OnDownloadProgress stores the last file count and kind here, then uses
// them for the step and the prefix of the stages that follow.
std::int32_t g_nProgressFileCount = 0;
std::int32_t g_nProgressFileKind = 0;

namespace {

QString StageText(std::uintptr_t code)
{
    switch (code) {
    case PROGRESS_PREPARE:
        return QStringLiteral("The data transfer is begun. ");
    case PROGRESS_FILE_READ:
        return QStringLiteral("File reading. ");
    case PROGRESS_WRITE:
        return QStringLiteral("Transmitting (write). ");
    case PROGRESS_READ:
        return QStringLiteral("Transmitting (read). ");
    case PROGRESS_VERIFY:
        return QStringLiteral("Verify beginning. ");
    default:
        return {};
    }
}

}  // namespace

// Returns 1 when the worker is running and 0 when it could not be started; the display is switched
// to the transfer only in the first case.
int CTidewellView::StartUpdate()
{
    // Assigning a new thread to a std::thread that is still joinable would terminate the program,
    // so the old one is joined first.
    if (m_hWorker.joinable()) {
        m_hWorker.join();  // the last update's worker, which has finished
    }
    // Brings the controls' state into m_settings before the job is built from it.
    UpdateData(true);
    m_pJob = std::make_unique<UpdateJob>(wizard::MakeUpdateJob(m_settings, m_nConnection, m_window.get()));
    // Cleared before the thread exists; clearing it afterwards could wipe out the true set by a
    // worker that ends quickly.
    m_workerDone = false;
    bool started = false;
    try {
        if (m_window) {
            // The worker gets its own copy of the program path but only a plain pointer to the
            // job, which m_pJob goes on owning.
            m_hWorker = std::thread([this, job = m_pJob.get(), programPath = m_strProgramPath] {
                wizard::RunUpdate(*job, std::string_view(wizard::g_szInstrumentModelLine), programPath);
                m_workerDone = true;
            });
            started = true;
        }
    } catch (const std::system_error &) {
        // std::thread throws this when no thread can be created. A missing window leads to the
        // same branch below, with started still false.
        started = false;
    }
    if (!started) {
        // No worker, so no WM_UPDATE_FINISHED would ever come: stay on the
        // identity page and let the user try again.
        m_pJob.reset();
        m_labelStatus->setText(QStringLiteral("The update could not be started."));
        m_labelStatus->repaint();
        return 0;
    }

    ClearDetailLabels();
    m_labelGuide->ChangeText(Text(wizard::kTextKeepPower));
    m_labelGuide->BlinkText(true);
    m_labelStatus->ChangeText(Text(wizard::kTextUpdateBegun));
    for (QWidget *control : std::initializer_list<QWidget *>{m_pStart, m_pBack, m_pBrowse1, m_pBrowse2,
                                                            m_pCheck1, m_pCheck2}) {
        control->setEnabled(false);
        control->repaint();
    }
    if (m_pHost != nullptr) {
        m_pHost->EnableCloseCommand(false);
    }
    m_bExitEnabled = 0;
    // Runs until OnUpdateFinished kills it; 0 in m_nTransferTimer means that no timer is active.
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
    // Chosen before the message itself is handled, so a new file kind shows from the next stage
    // on. A stored kind other than 0, 1 or 2 is set back to 0.
    switch (g_nProgressFileKind) {
    case 0:
        break;
    case 1:
        prefix = QStringLiteral("[boot]:");
        break;
    case 2:
        prefix = QStringLiteral("[firm]:");
        break;
    default:
        g_nProgressFileKind = 0;
        break;
    }
    switch (code) {
    case PROGRESS_FILE_COUNT:
        g_nProgressFileCount = static_cast<std::int32_t>(value);
        break;
    case PROGRESS_FILE_KIND:
        g_nProgressFileKind = static_cast<std::int32_t>(value);
        break;
    case PROGRESS_PREPARE:
    case PROGRESS_FILE_READ:
    case PROGRESS_WRITE:
    case PROGRESS_READ:
    case PROGRESS_VERIFY: {
        m_labelStatus->ChangeText(prefix + StageText(code));
        m_labelStatus->BlinkText(false);
        m_labelStatus->ChangeTextColor(Black());
        // Unsigned 32-bit arithmetic, as the values come; a stage before any
        // file count counts as one file instead of dividing by zero.
        const auto files = static_cast<std::uint32_t>(g_nProgressFileCount);
        // Each file gets an equal share of the bar. With three files a value of 100 adds 33, so
        // three such stages reach 99; the lost remainder is made up when OnUpdateFinished fills
        // the bar.
        const auto step = static_cast<std::uint32_t>(value) / (files != 0 ? files : 1u);
        m_nProgressPos = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_nProgressPos) + step);
        // Only the displayed value is limited to the bar's range; m_nProgressPos keeps the plain
        // sum.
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
    const auto result = static_cast<std::int32_t>(result_word);
    // Done before the m_bDestroying test, as is stopping the timer, so that both also happen while
    // the view is going away. An empty m_pJob also ends the loop in WaitForWorker.
    m_pJob.reset();
    m_lastResult = result;
    if (m_nTransferTimer != 0) {
        killTimer(m_nTransferTimer);
        m_nTransferTimer = 0;
    }
    if (m_bDestroying) {
        return 0;
    }
    // The bar is filled after a failure too; the guide and status texts tell the two ends apart.
    m_progress->setValue(kProgressRange);
    if (m_pHost != nullptr) {
        m_pHost->EnableCloseCommand(true);
    }
    m_bExitEnabled = 1;
    ClearDetailLabels();

    if (result == 0) {
        m_labelGuide->ChangeText(Text(wizard::kTextNormalEnd));
        m_labelGuide->BlinkText(false);
        m_labelGuide->ChangeTextColor(Black());
        m_labelStatus->ChangeText(QString::fromStdString(m_settings.m_strSuccessText));
        m_labelStatus->ChangeTextColor(Black());
        m_pStart->setText(Text(wizard::kTextExit));
        m_pStart->setEnabled(true);
        m_pBack->setEnabled(false);
        // Sent only after a successful update with reset mode 1. If sending fails, the connection
        // is closed, the maker line shows the error, and the function returns before the settings
        // are saved or an automatic run goes on.
        if (m_settings.m_nResetMode == 1 && MioSend(m_nConnection, ":REBOOT:REBOOT:REBOOT") != MIO_OK) {
            CloseConnection();
            ClearDetailLabels();
            m_labelMaker->setText(Text(wizard::kTextIdentityCannotSend));
            m_labelMaker->repaint();
            if (m_pHost != nullptr) {
                m_pHost->EndPageShown();
            }
            return 0;
        }
        // The choices are saved only after a successful interactive update.
        if (m_settings.m_bInteractive == 1) {
            m_settings.SaveSettings();
        }
    } else {
        m_labelGuide->ChangeText(Text(wizard::kTextAbnormalEnd));
        m_labelGuide->BlinkText(false);
        m_labelGuide->ChangeTextColor(Red());
        // arg() applies to the short literal alone, so a percent sign in the configured error text
        // is left as it is. A result of -5 is appended as " (-5)".
        m_labelStatus->ChangeText(QString::fromStdString(m_settings.m_strErrorText) +
                                  QStringLiteral(" (%1)").arg(result));
        m_labelStatus->ChangeTextColor(Red());
        m_pStart->setText(Text(wizard::kTextExit));
        m_pStart->setEnabled(true);
        m_pBack->setEnabled(false);
    }
    if (m_pHost != nullptr) {
        m_pHost->EndPageShown();
    }
    if (m_settings.m_bInteractive == 0) {
        // With no user present, the button just relabelled as Exit is pressed from here.
        OnStart();
    }
    return 0;
}

// Returns only when the worker thread has ended, or at once if there is none to join.
void CTidewellView::WaitForWorker()
{
    if (!m_hWorker.joinable()) {
        return;
    }
    // The worker may still be sending: keep handling its messages (and the
    // message boxes it asks the UI thread for) until it has finished.
    while (m_pJob != nullptr && !m_workerDone) {
        // A plain join would hang here: the worker's synchronous sends return only after this
        // thread has handled them.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_window) {
            pf_window_process(m_window.get(), 20);
        }
    }
    m_hWorker.join();
}

}  // namespace wizard::view
