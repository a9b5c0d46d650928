/*
 * Joins the wizard's view, the document and the application's commands in one window. The
 * constructor takes over the view, registers the frame as the view's host and as the document's
 * title observer, and the destructor undoes both. Titles set through the host calls end in
 * UpdateCaption, which joins the document's and the frame's. Closing runs through closeEvent,
 * which refuses while either the close flag or the view forbids it. Environment variables steer
 * what an unattended run prints and how long it waits.
 */
#include "app/main_frame.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimerEvent>

#include "app/document.h"
#include "app/lock_indicators.h"
#include "app/program_icon.h"
#include "app/qt_message_box.h"
#include "app/shell_strings.h"
#include "controls/label.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

constexpr int kIndicatorPollMs = 250;

}  // namespace

// The view is released to a plain pointer because setCentralWidget makes it a child of the window,
// and Qt deletes it with the window.
CMainFrame::CMainFrame(CTidewellDoc &document, std::unique_ptr<wizard::CTidewellView> view, Commands commands)
    : m_document(document), m_pView(view.release())
{
    setObjectName(QStringLiteral("MainFrame"));
    setWindowIcon(ProgramIcon());
    m_strFrameTitle = ShellText(AFX_IDS_APP_TITLE);
    CreateMenus(commands);
    // The form keeps its size; the window follows it.
    setCentralWidget(m_pView);
    m_pView->SetHost(this);
    CreateStatusBar();
    m_document.SetTitleObserver([this] { UpdateCaption(); });
    // The observer fires only on later changes, so the first caption is made here.
    UpdateCaption();
}

CMainFrame::~CMainFrame()
{
    // The document outlives the frame, and the view is deleted by the base class after this body.
    // Both are detached first, so that neither calls into a half-destroyed frame.
    m_document.SetTitleObserver({});
    m_pView->SetHost(nullptr);
}

void CMainFrame::CreateMenus(const Commands &commands)
{
    QMenu *exit_menu = menuBar()->addMenu(QStringLiteral("E&xit"));
    m_pExit = exit_menu->addAction(QStringLiteral("E&xit"));
    m_pExit->setStatusTip(CommandPrompt(ID_APP_EXIT));
    connect(m_pExit, &QAction::triggered, this, [this] { close(); });
    // The item's state is asked for each time the menu opens, since an update may have started or
    // ended in between.
    connect(exit_menu, &QMenu::aboutToShow, this, [this] { m_pExit->setEnabled(m_pView->OnUpdateExitCommand()); });

    QMenu *view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    m_pStatusBarToggle = view_menu->addAction(QStringLiteral("&Status Bar"));
    m_pStatusBarToggle->setCheckable(true);
    m_pStatusBarToggle->setChecked(true);
    m_pStatusBarToggle->setStatusTip(CommandPrompt(ID_VIEW_STATUS_BAR));
    // Hiding or showing the bar changes the height needed, so the window is fitted again.
    connect(m_pStatusBarToggle, &QAction::toggled, this, [this](bool shown) {
        statusBar()->setVisible(shown);
        adjustSize();
    });

    historyAction = view_menu->addAction(QStringLiteral("&History..."));
    historyAction->setStatusTip(QStringLiteral("Shows the record of every update"));
    connect(historyAction, &QAction::triggered, this, [this] { ShowHistory(); });

    QMenu *help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction *about = help_menu->addAction(QStringLiteral("&About Tidewell..."));
    about->setStatusTip(CommandPrompt(ID_APP_ABOUT));
    // The handler keeps its own copy of the function, because commands is gone once the
    // constructor returns. An empty function is skipped, since calling it would throw.
    connect(about, &QAction::triggered, this, [about_command = commands.about] {
        if (about_command) {
            about_command();
        }
    });

    // Accelerators without a menu item: a new document and opening one.
    auto *file_new = new QAction(this);
    file_new->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    file_new->setStatusTip(CommandPrompt(ID_FILE_NEW));
    connect(file_new, &QAction::triggered, this, [command = commands.fileNew] {
        if (command) {
            command();
        }
    });
    // A shortcut works only for an action that belongs to a widget; without this line Ctrl+N would
    // do nothing.
    addAction(file_new);
    auto *file_open = new QAction(this);
    file_open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    file_open->setStatusTip(CommandPrompt(ID_FILE_OPEN));
    connect(file_open, &QAction::triggered, this, [command = commands.fileOpen] {
        if (command) {
            command();
        }
    });
    addAction(file_open);
}

void CMainFrame::ShowHistory()
{
    // The window is made on first use as a child of the frame; later calls reload that one and
    // bring it to the front.
    if (historyWindow == nullptr) {
        historyWindow = new wizard::HistoryWindow(m_pView->HistoryFilePath(), this);
    } else {
        historyWindow->Reload();
    }
    historyWindow->show();
    historyWindow->raise();
    historyWindow->activateWindow();
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("59393"));
    // The idle text sits under any prompt shown while a menu item is hovered.
    auto *idle = new QLabel(ShellText(AFX_IDS_IDLEMESSAGE), bar);
    idle->setObjectName(QStringLiteral("IdleMessage"));
    bar->addWidget(idle, 1);
    // The order must match the {caps, num, scroll} order of QueryLockIndicators, as
    // UpdateIndicators pairs the two by index.
    const unsigned ids[] = {ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};
    for (std::size_t i = 0; i < 3; ++i) {
        auto *pane = new QLabel(ShellText(ids[i]), bar);
        pane->setObjectName(QString::number(ids[i]));
        pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        pane->setAlignment(Qt::AlignCenter);
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 12);
        bar->addPermanentWidget(pane);
        m_indicators[i] = pane;
    }
    // Sets the lamps at once; the first timer event comes only after 250 ms, or never when there
    // is no polling.
    UpdateIndicators();
    // Polled only where the display can tell the lock states.
    if (QueryLockIndicators().has_value()) {
        m_nIndicatorTimer = startTimer(kIndicatorPollMs);
    }
}

QLabel *CMainFrame::Indicator(int index) const
{
    return index >= 0 && index < 3 ? m_indicators[index] : nullptr;
}

void CMainFrame::UpdateIndicators()
{
    const std::optional<std::array<bool, 3>> state = QueryLockIndicators();
    for (std::size_t i = 0; i < 3; ++i) {
        // Dimmed while the lock is off, or when the display cannot tell.
        m_indicators[i]->setEnabled(state.has_value() && (*state)[i]);
    }
}

void CMainFrame::timerEvent(QTimerEvent *event)
{
    // The member stays 0 when polling was not started, and Qt gives no running timer that id.
    // Other timers are passed to the base class.
    if (event->timerId() == m_nIndicatorTimer) {
        UpdateIndicators();
        return;
    }
    QMainWindow::timerEvent(event);
}

void CMainFrame::UpdateCaption()
{
    const QString &document_title = m_document.GetTitle();
    // A document title "Bootloader update" with a frame title "Tidewell" gives "Bootloader update
    // - Tidewell"; without a document title no dash is left over.
    setWindowTitle(document_title.isEmpty() ? m_strFrameTitle
                                            : document_title + QStringLiteral(" - ") + m_strFrameTitle);
}

void CMainFrame::ResizeParentToFit()
{
    // A layout change is otherwise worked out later, from the event loop. Activating it now lets
    // adjustSize use the form's new size, not the old one.
    if (QLayout *frame_layout = layout()) {
        frame_layout->activate();
    }
    adjustSize();
}

void CMainFrame::SetDocumentTitle(const QString &title)
{
    m_document.SetTitle(title);
}

void CMainFrame::SetFrameTitle(const QString &title)
{
    m_strFrameTitle = title;
    UpdateCaption();
}

void CMainFrame::EnableCloseCommand(bool enabled)
{
    // The flag is what closeEvent checks for the window's own close button; disabling the action
    // covers the menu alone.
    m_bCloseEnabled = enabled;
    m_pExit->setEnabled(enabled);
}

void CMainFrame::CloseMainWindow()
{
    // This too passes through closeEvent, so the request can be refused.
    close();
}

void CMainFrame::EndPageShown()
{
    if (!UnattendedMessageBoxes()) {
        return;
    }
    for (int id : {wizard::IDC_LABEL_GUIDE, wizard::IDC_LABEL_STATUS, wizard::IDC_LABEL_MAKER}) {
        const QByteArray text = m_pView->Label(id)->text().trimmed().toUtf8();
        if (!text.isEmpty()) {
            std::printf("%s\n", text.constData());
        }
    }
    std::fflush(stdout);
    const char *image = std::getenv("TIDEWELL_END_PAGE_IMAGE");
    // An unset or empty variable skips the image. A failed save is only reported and does not
    // change the exit status here.
    if (image != nullptr && *image != '\0' && !grab().save(QString::fromLocal8Bit(image), "PNG")) {
        std::fprintf(stderr, "Tidewell: cannot write %s\n", image);
    }
}

int CMainFrame::UnattendedWaitMs() const
{
    // A negative result marks a run with a user present, where no time limit applies.
    if (!UnattendedMessageBoxes()) {
        return -1;
    }
    constexpr double kDefaultSeconds = 30;
    constexpr double kLongestSeconds = 24 * 3600;
    double seconds = kDefaultSeconds;
    if (const char *value = std::getenv("TIDEWELL_UNATTENDED_WAIT"); value != nullptr && *value != '\0') {
        char *end = nullptr;
        const double parsed = std::strtod(value, &end);
        // The whole text must be a number: "30s" stops at the "s" and is refused. NaN fails the
        // comparisons and infinity exceeds the limit, so both fall back to the default with a
        // message.
        if (end != value && *end == '\0' && parsed >= 0 && parsed <= kLongestSeconds) {
            seconds = parsed;
        } else {
            std::fprintf(stderr, "Tidewell: TIDEWELL_UNATTENDED_WAIT=%s is not a number of seconds; waiting %g s\n",
                         value, kDefaultSeconds);
        }
    }
    // "2.5" gives 2500. The longest wait, 86400 s, gives 86400000 ms, which fits a 32-bit int.
    return static_cast<int>(seconds * 1000);
}

void CMainFrame::closeEvent(QCloseEvent *event)
{
    // While an update runs the window stays: the instrument must not be left
    // half-written.
    if (!m_bCloseEnabled || !m_pView->OnUpdateExitCommand()) {
        event->ignore();
        statusBar()->showMessage(QStringLiteral("The update is running: the window can be closed when it has ended."),
                                 5000);
        return;
    }
    event->accept();
}

}  // namespace app
