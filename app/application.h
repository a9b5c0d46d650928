// The application object: start-up of the one document, the main window and
// the wizard, the commands that reach the application (about, a new document,
// opening one) and the program's exit status.
#ifndef APP_APPLICATION_H
#define APP_APPLICATION_H

#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/document.h"
#include "flow/update_observer.h"

namespace app {

class CMainFrame;

// Exit statuses besides those the view reports (flow::ExitStatus).
inline constexpr int kExitSettingsRefused = static_cast<int>(flow::ExitStatus::Usage);

// Length of the recent-file list kept in the per-user profile.
inline constexpr int kRecentFileCount = 4;

class CTidewellApp {
public:
    // arguments: the command line without the options Qt has taken (element 0
    // is the program); programPath: the program's own path.
    CTidewellApp(std::vector<std::string> arguments, std::string programPath);
    ~CTidewellApp();

    CTidewellApp(const CTidewellApp &) = delete;
    CTidewellApp &operator=(const CTidewellApp &) = delete;

    // Creates the document, the main window and the wizard and shows the
    // window; false when the program is to end at once (ExitCode tells how).
    bool InitInstance();
    // The program's exit status once the event loop has returned loopResult.
    int ExitInstance(int loopResult) const;
    int ExitCode() const { return m_nExitCode; }

    void OnAppAbout();
    void OnFileNew();
    void OnFileOpen();

    CMainFrame *MainFrame() const { return m_pMainFrame.get(); }
    CTidewellDoc &Document() { return m_document; }
    QStringList RecentFiles() const;

private:
    void AddToRecentFileList(const QString &path);

    std::vector<std::string> m_arguments;
    std::string m_strProgramPath;
    CTidewellDoc m_document;
    std::unique_ptr<CMainFrame> m_pMainFrame;
    int m_nExitCode = 0;
};

}  // namespace app

#endif
