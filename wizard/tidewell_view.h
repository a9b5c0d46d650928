// The wizard: the form view of the program's one window. A list of the
// connected instruments on the left; labels, the file choice, a progress bar
// and the Start and Back buttons on the right. A page counter driven by the
// two buttons leads through the first page (choose an instrument), the
// identity page (identity and file choice), the transfer page and the end
// page.
//
// Everything here runs on the UI thread. The identification and the update
// run on a worker thread (the update flow, flow/updater.h) that reaches the
// view only through the view's platform window, by synchronous sends that
// the view handles from its event loop (wizard/flow_adapter.h).
#ifndef WIZARD_VIEW_TIDEWELL_VIEW_H
#define WIZARD_VIEW_TIDEWELL_VIEW_H

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "flow/observer_pair.h"
#include "flow/updater.h"
#include "link/meterio.h"
#include "platform/window.h"
#include "record/history_recorder.h"
#include "settings/settings.h"
#include "wizard/flow_adapter.h"

class QCheckBox;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace controls {
class CLabel;
}

namespace wizard {

class InstrumentChangeNotifier;
class PathLabel;

// Ids of the form's controls.
enum ControlId : int {
    IDC_INSTRUMENT_LIST = 1000,
    IDC_START = 1001,
    IDC_BACK = 1002,
    IDC_LABEL_MAKER = 1003,
    IDC_LABEL_MODEL = 1004,
    IDC_LABEL_SERIAL = 1005,
    IDC_LABEL_VERSION = 1006,
    IDC_LABEL_SPARE = 1007,
    IDC_PROGRESS = 1008,
    IDC_LABEL_STATUS = 1009,
    IDC_LABEL_GUIDE = 1010,
    IDC_LABEL_TITLE = 1011,
    IDC_BROWSE_FILE1 = 1014,
    IDC_BROWSE_FILE2 = 1015,
    IDC_FILE_TEXT1 = 1016,
    IDC_CHECK_FILE1 = 1017,
    IDC_FILE_TEXT2 = 1018,
    IDC_CHECK_FILE2 = 1019,
};

inline constexpr int kProgressRange = 600;

// The frame and document around the view.
class ViewHost {
public:
    virtual void ResizeParentToFit() = 0;
    virtual void SetDocumentTitle(const QString &title) = 0;
    virtual void SetFrameTitle(const QString &title) = 0;
    // The window's Close command (and the frame's close box).
    virtual void EnableCloseCommand(bool enabled) = 0;
    // Closes the main window; returns once it is closed.
    virtual void CloseMainWindow() = 0;
    // The end page is set up (before an automatic close).
    virtual void EndPageShown() {}
    // How long an unattended run waits on the first page for exactly one
    // instrument before it gives up (milliseconds); negative when somebody
    // is there to click.
    virtual int UnattendedWaitMs() const { return -1; }

protected:
    ~ViewHost() = default;
};

class CTidewellView : public QWidget {
public:
    // Loads the settings: argument is the program's first command-line
    // argument, programPath the program's own path (its folder and name find
    // the default settings file and the fallback model of the package check).
    // When the settings are refused, their message has been shown and the
    // view holds no entries: the program must end without showing it.
    CTidewellView(std::optional<std::string> argument, std::string programPath, QWidget *parent = nullptr);
    ~CTidewellView() override;

    CTidewellView(const CTidewellView &) = delete;
    CTidewellView &operator=(const CTidewellView &) = delete;

    bool SettingsRefused() const { return m_loadResult != settings::LoadResult::Loaded; }
    settings::LoadResult LoadResult() const { return m_loadResult; }

    void SetHost(ViewHost *host) { m_host = host; }

    // The form's size in pixels (320 by 200 dialog units).
    QSize FormSize() const { return m_formSize; }

    // --- Wizard --------------------------------------------------------------
    void OnInitialUpdate();
    void RefreshInstrumentList();
    void OnSelChangeInstrument();
    // Starts the identification of the chosen instrument on the worker; the
    // identity page (or the failure text) follows when it has ended, and the
    // view shows a busy state meanwhile. 0 when it could not be started.
    int ConnectAndIdentify();
    void CloseConnection();
    int ShowFirstPage();
    void ClearDetailLabels();
    void ShowFileChoice(bool show);
    void OnStart();
    void OnBack();
    std::intptr_t OnDownloadProgress(std::uintptr_t code, std::intptr_t value);
    int StartUpdate();
    std::intptr_t OnUpdateFinished(std::uintptr_t result, std::intptr_t unused);
    std::intptr_t OnIdentified(const flow::IdentifyOutcome &outcome);
    std::intptr_t OnFlowFinished(const flow::UpdateResult &result);
    // The confirmation after the reboot, when one was asked for.
    void ShowConfirmation(const flow::UpdateResult &result);
    // The end page of a run whose downloads did not all run.
    void ShowUnfinishedEnd(const flow::UpdateResult &result);
    // A message of the flow, shown as a box; the flow waits until it is closed.
    std::intptr_t OnFlowMessage(const FlowMessage &message);
    bool OnUpdateExitCommand() const { return m_bExitEnabled != 0; }
    void OnBrowseFile1();
    void OnBrowseFile2();
    void OnCheckFile1();
    void OnCheckFile2();
    // Data exchange: members to controls (false) or controls to members (true).
    void UpdateData(bool saveAndValidate);
    void OnDeviceChange();

    // --- State, for the frame and for tests ----------------------------------
    int Page() const { return m_nPage; }
    std::int32_t Connection() const;
    const QString &SelectedSerial() const { return m_strSelectedSerial; }
    std::int32_t DeviceCount() const { return m_nDeviceCount; }
    std::int32_t ProgressPos() const { return m_nProgressPos; }
    bool TransferTimerRunning() const { return m_nTransferTimer != 0; }
    // An identification or an update is running on the worker.
    bool UpdateRunning() const { return m_bIdentifying || m_plan != nullptr; }
    bool Identifying() const { return m_bIdentifying; }
    // The program's exit status as things stand: 1 after a package mismatch,
    // 4 when an unattended run found no single instrument, 3 after a failed
    // update (or reset), else 0.
    int ExitStatus() const;
    std::int32_t ProgressFileCount() const { return m_nProgressFileCount; }
    std::int32_t ProgressFileKind() const { return m_nProgressFileKind; }
    // Result of the last update that ended, nullopt before any.
    std::optional<std::int32_t> LastResult() const { return m_lastResult; }
    const settings::Settings &Settings() const { return m_settings; }
    bool DeviceNotificationsActive() const;
    // The update history file the wizard records into (TIDEWELL_HISTORY, the
    // settings' [History] Path, or the default); only looked up, not made.
    std::string HistoryFilePath() const;

    QListWidget *InstrumentList() const { return m_list; }
    QPushButton *StartButton() const { return m_start; }
    QPushButton *BackButton() const { return m_back; }
    QPushButton *BrowseButton(int entry) const { return entry == 1 ? m_browse1 : m_browse2; }
    QCheckBox *CheckBox(int entry) const { return entry == 1 ? m_check1 : m_check2; }
    PathLabel *FileText(int entry) const { return entry == 1 ? m_fileText1 : m_fileText2; }
    QProgressBar *Progress() const { return m_progress; }
    controls::CLabel *Label(int id) const;

protected:
    bool event(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    static std::intptr_t WindowProc(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
    static void Wake(void *view);

    void CreateControls();
    void BrowseUpdateFile(int entry, const std::string &filter);
    void CheckFile(int entry);
    void ShowStatusError(flow::FailureLine line, std::uint32_t text);
    bool StartWorker(std::function<void()> job);
    void WaitForWorker();
    void SetBusy(bool busy);
    void ArmUnattendedWait();
    void EndProgram(int status);
    // The update history (view_history.cpp).
    void PrepareHistoryOnce();
    flow::UpdateObserver &FlowObserver();
    bool HistoryAllowsUpdate();
    void ShowInterruptedUpdate(const std::string &serial);
    // Label 1009 with a warning in red; the template's two lines are too
    // few for the interrupted-update warning, so it takes the room down to
    // the identity lines and the largest font, up to its own, at which the
    // whole text shows. RestoreStatusLook undoes it on leaving the page.
    void ShowStatusWarning(const QString &text);
    void RestoreStatusLook();

    struct WindowDeleter {
        void operator()(pf_window *window) const { pf_window_destroy(window); }
    };

    std::unique_ptr<InstrumentChangeNotifier> m_hDevNotify;
    std::int32_t m_nDeviceCount = 0;
    QString m_strSelectedSerial;
    int m_nPage = 0;
    QProgressBar *m_progress = nullptr;
    std::int32_t m_nProgressPos = 0;
    controls::CLabel *m_labelTitle = nullptr;
    controls::CLabel *m_labelGuide = nullptr;
    controls::CLabel *m_labelStatus = nullptr;
    controls::CLabel *m_labelMaker = nullptr;
    controls::CLabel *m_labelModel = nullptr;
    controls::CLabel *m_labelSerial = nullptr;
    controls::CLabel *m_labelVersion = nullptr;
    controls::CLabel *m_labelSpare = nullptr;
    // Label 1009's box, font height and colour before ShowStatusWarning.
    struct StatusLook {
        QRect box;
        int fontHeight = 0;
        QColor colour;
    };
    std::optional<StatusLook> m_statusBeforeWarning;
    // The settings values, the shown file texts and the check states.
    settings::Settings m_settings;
    std::thread m_hWorker;
    // The flow of the chosen instrument: its connection, from the
    // identification to Exit or Back.
    std::unique_ptr<flow::Updater> m_updater;
    std::unique_ptr<FlowAdapter> m_adapter;
    std::unique_ptr<flow::UpdatePlan> m_plan;  // while an update runs
    // The recorder and the view's adapter, told in turn; made with each updater.
    std::unique_ptr<record::HistoryRecorder> m_recorder;
    std::unique_ptr<flow::ObserverPair> m_observers;
    std::string m_historyPath;
    std::string m_historyProblem;
    bool m_historyPrepared = false;
    bool m_historyRequired = false;
    bool m_historyUsable = false;
    std::atomic<bool> m_workerDone{true};
    bool m_bIdentifying = false;
    std::int32_t m_nProgressFileCount = 0;
    std::int32_t m_nProgressFileKind = 0;
    std::optional<int> m_exitStatus;
    int m_nUnattendedTimer = 0;
    std::int32_t m_bExitEnabled = 1;

    settings::LoadResult m_loadResult = settings::LoadResult::NoSettingsFile;
    std::string m_strProgramPath;
    std::unique_ptr<pf_window, WindowDeleter> m_window;
    ViewHost *m_host = nullptr;
    int m_nTransferTimer = 0;
    std::optional<std::int32_t> m_lastResult;
    bool m_bDestroying = false;
    QSize m_formSize;

    QListWidget *m_list = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_browse1 = nullptr;
    QPushButton *m_browse2 = nullptr;
    PathLabel *m_fileText1 = nullptr;
    PathLabel *m_fileText2 = nullptr;
    QCheckBox *m_check1 = nullptr;
    QCheckBox *m_check2 = nullptr;
};

}  // namespace wizard

#endif
