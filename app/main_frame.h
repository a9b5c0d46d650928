// The main window: menu, accelerators, the wizard's form and a status bar
// with the idle text and the caps, num and scroll lock indicators.
#ifndef APP_MAIN_FRAME_H
#define APP_MAIN_FRAME_H

#include <QMainWindow>
#include <functional>
#include <memory>

#include "wizard/history_window.h"
#include "wizard/tidewell_view.h"

class QAction;
class QLabel;

namespace app {

class CTidewellDoc;

class CMainFrame : public QMainWindow, public wizard::ViewHost {
public:
    struct Commands {
        std::function<void()> fileNew;
        std::function<void()> fileOpen;
        std::function<void()> about;
    };

    // Takes the view (made by the caller, which has loaded the settings).
    CMainFrame(CTidewellDoc &document, std::unique_ptr<wizard::CTidewellView> view, Commands commands);
    ~CMainFrame() override;

    wizard::CTidewellView &View() const { return *m_pView; }
    QAction *ExitAction() const { return m_pExit; }
    QAction *StatusBarAction() const { return m_pStatusBarToggle; }
    QAction *HistoryAction() const { return historyAction; }
    // The History window once View > History opened it, else null.
    wizard::HistoryWindow *History() const { return historyWindow; }
    QLabel *Indicator(int index) const;
    bool CloseCommandEnabled() const { return m_bCloseEnabled; }
    // The caption as made from the document's and the frame's titles.
    void UpdateCaption();

    // ViewHost
    void ResizeParentToFit() override;
    void SetDocumentTitle(const QString &title) override;
    void SetFrameTitle(const QString &title) override;
    void EnableCloseCommand(bool enabled) override;
    void CloseMainWindow() override;
    // Unattended runs (TIDEWELL_UNATTENDED) print the end page's two texts to
    // standard output, and save the window's image to the PNG file that
    // TIDEWELL_END_PAGE_IMAGE names, if any.
    void EndPageShown() override;
    // Unattended runs wait TIDEWELL_UNATTENDED_WAIT seconds (default 30) on
    // the first page for exactly one instrument.
    int UnattendedWaitMs() const override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    void CreateMenus(const Commands &commands);
    void CreateStatusBar();
    void UpdateIndicators();
    void ShowHistory();

    CTidewellDoc &m_document;
    wizard::CTidewellView *m_pView = nullptr;
    QString m_strFrameTitle;
    bool m_bCloseEnabled = true;
    QAction *m_pExit = nullptr;
    QAction *m_pStatusBarToggle = nullptr;
    QAction *historyAction = nullptr;
    wizard::HistoryWindow *historyWindow = nullptr;
    QLabel *m_indicators[3] = {};
    int m_nIndicatorTimer = 0;
};

}  // namespace app

#endif
