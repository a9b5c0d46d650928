/*
 * Builds the wizard's form and connects it to the settings, the event loop and the worker's
 * messages. The constructor loads the settings, then makes the controls, the platform window and
 * the adapter that is given this window; OnInitialUpdate later shows the first page and either
 * starts at once or arms the unattended wait. A message from another thread takes three steps:
 * Wake posts an event, event() lets the platform window process its queue, and WindowProc passes
 * the message to its handler. The destructor takes the parts down in a fixed order.
 */
#include "wizard/tidewell_view.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimerEvent>
#include <cstdio>

#include "controls/dialog_units.h"
#include "controls/label.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "wizard/flow_adapter.h"
#include "wizard/instrument_change_notifier.h"
#include "wizard/path_label.h"
#include "wizard/view_text.h"

namespace wizard {

namespace {

// Qt hands a posted event to the UI thread under its own locks, which
// ThreadSanitizer cannot see into (Qt is not built with it). The hand-over
// is real, so it is told explicitly; in other builds these do nothing.
#if defined(__SANITIZE_THREAD__)
#define TIDEWELL_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang answers through __has_feature, GCC through the macro tested above. The test is nested
// because a compiler without __has_feature could not parse it in the same condition.
#define TIDEWELL_THREAD_CHECKED 1
#endif
#endif
#ifdef TIDEWELL_THREAD_CHECKED
// Entry points of the ThreadSanitizer runtime. A release and a later acquire on the same address
// tell it that everything before the first happened before everything after the second; the
// event's address serves as the common key.
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
void HandOverPostedEvent(QEvent *event)
{
    __tsan_release(event);
}
void TakeOverPostedEvent(QEvent *event)
{
    __tsan_acquire(event);
}
#else
void HandOverPostedEvent(QEvent *) {}
void TakeOverPostedEvent(QEvent *) {}
#endif

}  // namespace

namespace {

// Posted by the waker when a worker has queued a message for the view.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

CTidewellView::CTidewellView(std::optional<std::string> argument, std::string programPath, QWidget *parent)
    : QWidget(parent), m_strProgramPath(std::move(programPath))
{
    m_loadResult = m_settings.Load(argument, m_strProgramPath);
    if (m_loadResult != settings::LoadResult::Loaded) {
        // The numeric value of the load result is itself the id of the text, so the enumerators
        // and the text ids must stay in step.
        pf_message_box(texts::LoadText(static_cast<std::uint32_t>(m_loadResult)),
                       texts::LoadText(texts::kTextApplicationTitle), PF_MB_OK | PF_MB_ICONWARNING);
    }
    // The controls are made even when the settings were refused, so the getters for them never
    // return null after construction.
    CreateControls();
    m_window.reset(pf_window_create(&CTidewellView::WindowProc, this));
    // The waker is given this view as its context, and it may be called from another thread as
    // soon as it is set.
    if (m_window) {
        pf_window_set_waker(m_window.get(), &CTidewellView::Wake, this);
    }
    m_adapter = std::make_unique<FlowAdapter>(m_window.get());
    if (!SettingsRefused()) {
        // The kind of change is ignored: each one leads to the same handling. After refused
        // settings the notifier stays null, which DeviceNotificationsActive allows for.
        m_hDevNotify = std::make_unique<InstrumentChangeNotifier>(this, [this](DeviceChange) { OnDeviceChange(); });
    }
}

CTidewellView::~CTidewellView()
{
    // The order matters. The worker is waited for while the updater, the adapter and the window it
    // works with still exist, and the flag is raised first so that code running during the wait
    // finds it set. The explicit resets are needed because members are destroyed in reverse order
    // of declaration, which would take the window away before the updater.
    m_bDestroying = true;
    WaitForWorker();
    CloseConnection();
    m_updater.reset();
    m_hDevNotify.reset();
    m_window.reset();
}

void CTidewellView::CreateControls()
{
    // The font must be set before the base units are taken from it, as every position and size
    // below is scaled by them.
    setFont(controls::FormFont());
    const controls::DialogBaseUnits units = controls::BaseUnitsOf(font());
    const auto place = [&units](QWidget *control, int x, int y, int width, int height) {
        control->setGeometry(controls::MapDialogRect(units, x, y, width, height));
    };
    m_formSize = controls::MapDialogRect(units, 0, 0, 320, 200).size();
    // The controls have fixed places and no layout that could move them, so the form keeps one
    // size.
    setFixedSize(m_formSize);

    // Created in the template's order, which is also the tab order.
    m_list = new QListWidget(this);
    // Object names are the ControlId numbers as text, here IDC_INSTRUMENT_LIST, so a control can
    // be looked up by its id.
    m_list->setObjectName(QStringLiteral("1000"));
    // With sorting on, a new item may land in any row, so a row number says nothing about the
    // order in which items were added.
    m_list->setSortingEnabled(true);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    place(m_list, 7, 7, 62, 185);
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { OnSelChangeInstrument(); });

    const auto label = [this, &place](int id, const char *text, int x, int y, int width, int height) {
        auto *control = new controls::CLabel(this);
        control->setObjectName(QString::number(id));
        control->setText(QString::fromLatin1(text));
        place(control, x, y, width, height);
        return control;
    };
    m_labelTitle = label(IDC_LABEL_TITLE, "LabelY", 94, 7, 218, 10);
    m_labelGuide = label(IDC_LABEL_GUIDE, "LabelZ", 95, 24, 217, 19);
    m_labelStatus = label(IDC_LABEL_STATUS, "Label0", 95, 45, 217, 20);

    m_start = new QPushButton(QStringLiteral("Start"), this);
    m_start->setObjectName(QStringLiteral("1001"));
    place(m_start, 255, 174, 48, 18);
    connect(m_start, &QPushButton::clicked, this, [this] { OnStart(); });
    m_back = new QPushButton(QStringLiteral("Back"), this);
    m_back->setObjectName(QStringLiteral("1002"));
    place(m_back, 195, 174, 48, 18);
    connect(m_back, &QPushButton::clicked, this, [this] { OnBack(); });

    m_labelMaker = label(IDC_LABEL_MAKER, "Label1", 95, 70, 105, 12);
    m_labelModel = label(IDC_LABEL_MODEL, "Label2", 205, 70, 105, 12);
    m_labelSerial = label(IDC_LABEL_SERIAL, "Label3", 95, 90, 110, 12);
    m_labelVersion = label(IDC_LABEL_VERSION, "Label4", 205, 90, 105, 11);
    m_labelSpare = label(IDC_LABEL_SPARE, "Label5", 86, 151, 217, 11);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("1008"));
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    place(m_progress, 86, 164, 217, 10);

    m_browse1 = new QPushButton(QStringLiteral("..."), this);
    m_browse1->setObjectName(QStringLiteral("1014"));
    place(m_browse1, 165, 105, 15, 15);
    connect(m_browse1, &QPushButton::clicked, this, [this] { OnBrowseFile1(); });
    m_browse2 = new QPushButton(QStringLiteral("..."), this);
    m_browse2->setObjectName(QStringLiteral("1015"));
    place(m_browse2, 165, 127, 15, 15);
    connect(m_browse2, &QPushButton::clicked, this, [this] { OnBrowseFile2(); });

    m_fileText1 = new PathLabel(this);
    m_fileText1->setObjectName(QStringLiteral("1016"));
    place(m_fileText1, 190, 110, 120, 12);
    m_fileText2 = new PathLabel(this);
    m_fileText2->setObjectName(QStringLiteral("1018"));
    place(m_fileText2, 190, 130, 120, 12);

    m_check1 = new QCheckBox(QStringLiteral("default1"), this);
    m_check1->setObjectName(QStringLiteral("1017"));
    place(m_check1, 85, 110, 73, 10);
    // The clicked signal is not sent by setChecked, so UpdateData can set the boxes without
    // running the file check handlers.
    connect(m_check1, &QCheckBox::clicked, this, [this] { OnCheckFile1(); });
    m_check2 = new QCheckBox(QStringLiteral("default2"), this);
    m_check2->setObjectName(QStringLiteral("1019"));
    place(m_check2, 85, 131, 73, 10);
    connect(m_check2, &QCheckBox::clicked, this, [this] { OnCheckFile2(); });
}

// Gives null for an id that belongs to no label, including the ids of the form's other controls,
// so the result needs a check when the id is not a fixed one.
controls::CLabel *CTidewellView::Label(int id) const
{
    switch (id) {
    case IDC_LABEL_TITLE:
        return m_labelTitle;
    case IDC_LABEL_GUIDE:
        return m_labelGuide;
    case IDC_LABEL_STATUS:
        return m_labelStatus;
    case IDC_LABEL_MAKER:
        return m_labelMaker;
    case IDC_LABEL_MODEL:
        return m_labelModel;
    case IDC_LABEL_SERIAL:
        return m_labelSerial;
    case IDC_LABEL_VERSION:
        return m_labelVersion;
    case IDC_LABEL_SPARE:
        return m_labelSpare;
    default:
        return nullptr;
    }
}

bool CTidewellView::DeviceNotificationsActive() const
{
    // A notifier may exist and yet watch nothing; one working source is enough to count as active.
    return m_hDevNotify && (m_hDevNotify->WatchesUsb() || m_hDevNotify->WatchesSimulatorFolder());
}

void CTidewellView::OnInitialUpdate()
{
    if (SettingsRefused()) {
        return;
    }
    if (m_host != nullptr) {
        m_host->ResizeParentToFit();
    }
    RefreshInstrumentList();
    // The first page is page 0 also when the document is made anew while
    // another page shows (the page counter would otherwise lead past it).
    m_nPage = 0;
    ShowFirstPage();
    if (m_host != nullptr) {
        m_host->SetDocumentTitle(QString::fromStdString(m_settings.m_pszModel));
        m_host->SetFrameTitle(QString::fromStdString(m_settings.m_pszLabel));
    }
    QCheckBox *const boxes[] = {m_check1, m_check2};
    const auto &names = m_settings.m_ppszLabelName;
    // A box is renamed only when the settings both count the entry and name it. With m_nTargetNum
    // 1 and two names, the second box keeps its text.
    for (std::size_t i = 0; i < 2; ++i) {
        if (static_cast<std::int32_t>(i) < m_settings.m_nTargetNum && i < names.size()) {
            boxes[i]->setText(QString::fromStdString(names[i]));
        }
    }
    // Only a run that is not interactive and has exactly one instrument starts by itself; with
    // none or several there is no clear choice, so it waits.
    if (m_settings.m_bInteractive == 0 && m_nDeviceCount == 1) {
        OnStart();
    } else {
        ArmUnattendedWait();
    }
}

// Only copies values between the controls and m_settings in memory; it neither checks them nor
// writes the settings file.
void CTidewellView::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate) {
        m_settings.m_strFileText1 = m_fileText1->Text().toStdString();
        m_settings.m_strFileText2 = m_fileText2->Text().toStdString();
        m_settings.m_nCheck1 = m_check1->isChecked() ? 1 : 0;
        m_settings.m_nCheck2 = m_check2->isChecked() ? 1 : 0;
        return;
    }
    m_fileText1->SetText(QString::fromStdString(m_settings.m_strFileText1));
    m_fileText2->SetText(QString::fromStdString(m_settings.m_strFileText2));
    // Only the value 1 ticks a box. A 2 from the settings shows as unticked and becomes 0 at the
    // next copy back.
    m_check1->setChecked(m_settings.m_nCheck1 == 1);
    m_check2->setChecked(m_settings.m_nCheck2 == 1);
}

bool CTidewellView::event(QEvent *event)
{
    // Comes before the first look at the event, because even reading its type is a read of memory
    // that another thread may have written.
    TakeOverPostedEvent(event);
    if (event->type() == kWakeEvent) {
        if (m_window) {
            pf_window_process(m_window.get(), 0);
        }
        // The wake event is used up here and does not reach QWidget.
        return true;
    }
    return QWidget::event(event);
}

void CTidewellView::timerEvent(QTimerEvent *event)
{
    // An id of 0 means that no wait is armed. The timer is stopped at its first tick, so the wait
    // ends at most once for each arming.
    if (m_nUnattendedTimer != 0 && event->timerId() == m_nUnattendedTimer) {
        killTimer(m_nUnattendedTimer);
        m_nUnattendedTimer = 0;
        // If the wizard has left the first page or work is running by now, the wait simply lapses
        // and the program goes on.
        if (m_nPage == 0 && !UpdateRunning()) {
            if (m_settings.m_bInteractive != 0) {
                std::fprintf(stderr, "Tidewell: gave up waiting for Start to be pressed\n");
            } else {
                std::fprintf(stderr, "Tidewell: gave up waiting for exactly one instrument (%d found)\n",
                             static_cast<int>(m_nDeviceCount));
            }
            EndProgram(static_cast<int>(flow::ExitStatus::NoInstrument));
        }
        return;
    }
    // Timer 1000 runs while an update runs and does nothing but keep the
    // event loop ticking; every tick goes to the default handling.
    QWidget::timerEvent(event);
}

std::int32_t CTidewellView::Connection() const
{
    // Without an updater there is no connection, which is told as -1.
    return m_updater ? m_updater->Connection() : -1;
}

int CTidewellView::ExitStatus() const
{
    // A status set by EndProgram wins over the result of the last update. Without one, a result of
    // 0 and no finished update both give 0, and any other result gives UpdateFailed.
    if (m_exitStatus) {
        return *m_exitStatus;
    }
    return m_lastResult.has_value() && *m_lastResult != 0 ? static_cast<int>(flow::ExitStatus::UpdateFailed) : 0;
}

void CTidewellView::EndProgram(int status)
{
    // Status and page are set before the window closes, so whatever runs during the close already
    // sees the final values. Page 3 also keeps the unattended wait from acting again, as it acts
    // only on page 0.
    m_exitStatus = status;
    m_nPage = 3;
    CloseConnection();
    if (m_host != nullptr) {
        m_host->CloseMainWindow();
    } else {
        // Without a host the view closes its own top-level window, which is the view itself when
        // it has no parent.
        window()->close();
    }
}

std::intptr_t CTidewellView::WindowProc(void *context, std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t lparam)
{
    // The context is the view pointer handed to pf_window_create in the constructor.
    auto *view = static_cast<CTidewellView *>(context);
    switch (message) {
    case WM_DOWNLOAD_PROGRESS:
        return view->OnDownloadProgress(wparam, lparam);
    case WM_UPDATE_FINISHED:
        return view->OnUpdateFinished(wparam, lparam);
    case WM_IDENTIFIED:
        // For this and the next two messages lparam is the address of an object owned by the
        // sender, which waits in a synchronous send. It may be gone once the handler returns, so a
        // handler must copy what it needs later.
        return view->OnIdentified(*reinterpret_cast<const flow::IdentifyOutcome *>(lparam));
    case WM_FLOW_FINISHED:
        return view->OnFlowFinished(*reinterpret_cast<const flow::UpdateResult *>(lparam));
    case WM_FLOW_MESSAGE:
        return view->OnFlowMessage(*reinterpret_cast<const FlowMessage *>(lparam));
    default:
        return 0;
    }
}

void CTidewellView::Wake(void *view)
{
    // Runs on the sending thread; postEvent is safe from any thread.
    auto *wake = new QEvent(kWakeEvent);
    // The hand-over is told before posting, since the UI thread may take the event as soon as it
    // is queued.
    HandOverPostedEvent(wake);
    // Qt's event queue owns the event from here on and deletes it after delivery, so it must not
    // be touched afterwards.
    QCoreApplication::postEvent(static_cast<CTidewellView *>(view), wake);
}

}  // namespace wizard
