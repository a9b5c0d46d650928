#include "app/application.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>

#include "app/about_dialog.h"
#include "app/main_frame.h"
#include "app/shell_strings.h"
#include "platform/message_box.h"
#include "wizard/tidewell_view.h"

namespace app {

namespace {

void ShowCannotOpen(const QString &path)
{
    const QByteArray text = (QStringLiteral("Cannot open the file ") + path + QLatin1Char('.')).toUtf8();
    pf_message_box(text.constData(), ShellText(AFX_IDS_APP_TITLE).toUtf8().constData(), PF_MB_OK | PF_MB_ICONWARNING);
}

QSettings Profile()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tidewell"),
                     QStringLiteral("Tidewell"));
}

}  // namespace

CTidewellApp::CTidewellApp(std::vector<std::string> arguments, std::string programPath)
    : m_arguments(std::move(arguments)), m_strProgramPath(std::move(programPath))
{
}

CTidewellApp::~CTidewellApp() = default;

bool CTidewellApp::InitInstance()
{
    QApplication::setApplicationName(ShellText(AFX_IDS_APP_TITLE));
    QGuiApplication::setDesktopFileName(QStringLiteral("tidewell"));

    std::optional<std::string> argument;
    if (m_arguments.size() > 1) {
        argument = m_arguments[1];
    }
    // The view loads the settings; refused settings have shown their message.
    auto view = std::make_unique<wizard::CTidewellView>(argument, m_strProgramPath);
    if (view->SettingsRefused()) {
        // The box says there is no usable file; a file that is there but
        // cannot be read is also named, with the reason, for the terminal.
        if (const std::string &refusal = view->Settings().SettingsRefusal(); !refusal.empty()) {
            std::fprintf(stderr, "Tidewell: %s\n", refusal.c_str());
        }
        m_nExitCode = kExitSettingsRefused;
        return false;
    }
    for (const std::string &warning : view->Settings().NumberWarnings()) {
        // Written whole: a NUL in the file's value must not cut the line.
        std::fputs("Tidewell: warning: ", stderr);
        std::fwrite(warning.data(), 1, warning.size(), stderr);
        std::fputc('\n', stderr);
    }
    CMainFrame::Commands commands{[this] { OnFileNew(); }, [this] { OnFileOpen(); }, [this] { OnAppAbout(); }};
    m_pMainFrame = std::make_unique<CMainFrame>(m_document, std::move(view), commands);

    if (argument) {
        // The document is the settings file the view found (relative
        // arguments are taken from the program's folder, not the current one).
        const QString path = QString::fromStdString(m_pMainFrame->View().Settings().m_strSettingsPath);
        if (!m_document.OnOpenDocument(path)) {
            ShowCannotOpen(path);
            m_nExitCode = kExitSettingsRefused;
            return false;
        }
        AddToRecentFileList(path);
    } else {
        m_document.OnNewDocument();
    }
    m_pMainFrame->View().OnInitialUpdate();
    m_pMainFrame->show();
    return true;
}

int CTidewellApp::ExitInstance(int loopResult) const
{
    if (loopResult != 0) {
        return loopResult;
    }
    // A script running the wizard by itself learns of a failed update, a
    // package for another model, or an instrument that never came.
    return m_pMainFrame ? m_pMainFrame->View().ExitStatus() : 0;
}

void CTidewellApp::OnAppAbout()
{
    CAboutDlg dialog(m_pMainFrame.get());
    dialog.exec();
}

void CTidewellApp::OnFileNew()
{
    // Not while an update runs: the first page would close its connection.
    if (!m_pMainFrame || m_pMainFrame->View().UpdateRunning()) {
        return;
    }
    m_document.OnNewDocument();
    m_pMainFrame->View().OnInitialUpdate();
}

void CTidewellApp::OnFileOpen()
{
    if (!m_pMainFrame || m_pMainFrame->View().UpdateRunning()) {
        return;
    }
    const QString path = QFileDialog::getOpenFileName(m_pMainFrame.get(), QStringLiteral("Open"), QString(),
                                                      QStringLiteral("All Files (*)"));
    if (path.isEmpty() || m_pMainFrame->View().UpdateRunning()) {
        return;
    }
    if (!m_document.OnOpenDocument(path)) {
        ShowCannotOpen(path);
        return;
    }
    AddToRecentFileList(path);
    m_pMainFrame->View().OnInitialUpdate();
}

QStringList CTidewellApp::RecentFiles() const
{
    QStringList files;
    QSettings profile = Profile();
    profile.beginGroup(QStringLiteral("Recent File List"));
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const QString file = profile.value(QStringLiteral("File%1").arg(i)).toString();
        if (!file.isEmpty()) {
            files << file;
        }
    }
    return files;
}

void CTidewellApp::AddToRecentFileList(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList files = RecentFiles();
    files.removeAll(absolute);
    files.prepend(absolute);
    while (files.size() > kRecentFileCount) {
        files.removeLast();
    }
    QSettings profile = Profile();
    profile.beginGroup(QStringLiteral("Recent File List"));
    for (int i = 1; i <= kRecentFileCount; ++i) {
        if (i <= files.size()) {
            profile.setValue(QStringLiteral("File%1").arg(i), files[i - 1]);
        } else {
            profile.remove(QStringLiteral("File%1").arg(i));
        }
    }
}

}  // namespace app
