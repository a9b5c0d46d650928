// The page counter with Start and Back, and the first page.
#include <QCheckBox>
#include <QPushButton>
#include <algorithm>
#include <cstdio>

#include "controls/label.h"
#include "platform/message_box.h"
#include "wizard/path_label.h"
#include "wizard/tidewell_view.h"
#include "wizard/view_text.h"

namespace wizard {

// The blanked labels include m_labelStatus, so a page clears first and writes its status text
// afterwards. The repaint draws each label at once instead of waiting for the event loop.
void CTidewellView::ClearDetailLabels()
{
    const QString blank(256, QLatin1Char(' '));
    for (controls::CLabel *label :
         {m_labelStatus, m_labelMaker, m_labelModel, m_labelSerial, m_labelVersion, m_labelSpare}) {
        label->setText(blank);
        label->repaint();
    }
}

void CTidewellView::ShowFileChoice(bool show)
{
    for (QWidget *control :
         std::initializer_list<QWidget *>{m_check1, m_browse1, m_fileText1, m_check2, m_browse2, m_fileText2}) {
        control->setVisible(show);
    }
}

int CTidewellView::ShowFirstPage()
{
    RestoreStatusLook();
    // Has to run before the status text is set below, which it would otherwise wipe.
    ClearDetailLabels();

    m_labelTitle->ChangeText(Text(texts::kTextWizardTitle));
    m_labelTitle->ChangeTextColor(Blue());
    m_labelTitle->MakeBold();
    m_labelTitle->ChangeFontHeight(16);

    m_labelGuide->ChangeText(Text(texts::kTextConnectCable));
    m_labelGuide->MakeBold();
    m_labelGuide->ChangeFontHeight(14);
    // A blink already running is stopped first, so that the call below starts from a label at rest
    // when the user comes back to this page.
    if (m_labelGuide->IsBlinking()) {
        m_labelGuide->BlinkText(false);
    }
    m_labelGuide->BlinkText(true);

    m_labelStatus->ChangeText(Text(texts::kTextSelectInstrument));
    m_labelStatus->MakeBold();
    m_labelStatus->ChangeFontHeight(12);

    m_start->setText(Text(texts::kTextStart));
    m_start->setEnabled(true);
    m_back->setEnabled(false);
    ShowFileChoice(false);
    CloseConnection();
    UpdateData(false);
    return 1;
}

void CTidewellView::ArmUnattendedWait()
{
    // Without a host the wait counts as -1, and a negative wait arms nothing. Zero does arm the
    // timer, and a timer already running keeps its original deadline.
    const int waitMs = m_host != nullptr ? m_host->UnattendedWaitMs() : -1;
    if (waitMs < 0 || m_nUnattendedTimer != 0) {
        return;
    }
    // Nobody will click Start: say what the first page waits for, and give
    // up after a while rather than wait for ever.
    if (m_settings.m_bInteractive != 0) {
        std::fprintf(stderr, "Tidewell: interactive settings (mode/Type is not 0): waiting for Start to be pressed\n");
    } else {
        std::fprintf(stderr, "Tidewell: waiting for exactly one instrument in update mode (%d found)\n",
                     static_cast<int>(m_nDeviceCount));
    }
    std::fflush(stderr);
    m_nUnattendedTimer = startTimer(std::max(waitMs, 0));
}

void CTidewellView::OnStart()
{
    if (m_bIdentifying) {
        return;  // the identification has not answered yet
    }
    const bool interactive = m_settings.m_bInteractive != 0;
    // An interactive run asks on page 1, once the instrument has been identified. An automatic run
    // asks on page 0, before connecting, and only if m_nQueryMode is set. Cancel returns before
    // the page is counted, so nothing changes.
    const bool confirm = interactive ? m_nPage == 1 : (m_nPage == 0 && m_settings.m_nQueryMode != 0);
    if (confirm &&
        pf_message_box(texts::LoadText(texts::kTextConfirmUpdate), texts::LoadText(texts::kTextConfirmCaption),
                       PF_MB_OKCANCEL | PF_MB_ICONQUESTION) != PF_IDOK) {
        return;
    }
    // Counted up first, so each case names the page being entered: Start on page 1 gives 2 and
    // begins the update. If StartUpdate returns 0 the count drops back to 1, and the next press
    // tries again. An automatic run gets to case 3 when OnFlowFinished calls this method itself.
    ++m_nPage;
    switch (m_nPage) {
    case 1:
        // The identity page follows when the identification has ended
        // (OnIdentified); until then the first page stays, busy.
        --m_nPage;
        ConnectAndIdentify();
        break;
    case 2:
        if (StartUpdate() == 0) {
            --m_nPage;
        }
        break;
    case 3:
        CloseConnection();
        if (m_nUnattendedTimer != 0) {
            killTimer(m_nUnattendedTimer);
            // Zero means that no timer runs, which is what ArmUnattendedWait tests.
            m_nUnattendedTimer = 0;
        }
        if (m_host != nullptr) {
            m_host->CloseMainWindow();
        } else {
            window()->close();
        }
        break;
    default:
        break;
    }
}

void CTidewellView::OnBack()
{
    // On page 0 the count stays put, but the first page is still set up again, which also closes
    // the connection.
    if (m_nPage > 0) {
        --m_nPage;
    }
    if (m_nPage == 0) {
        ShowFirstPage();
    }
}

}  // namespace wizard
