#include "app/qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/message_box.h"

namespace app {

namespace {

QMessageBox::Icon IconOf(unsigned style)
{
    switch (style & 0xF0u) {
    case PF_MB_ICONERROR:
        return QMessageBox::Critical;
    case PF_MB_ICONQUESTION:
        return QMessageBox::Question;
    case PF_MB_ICONWARNING:
        return QMessageBox::Warning;
    case PF_MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int ShowOnUiThread(const QString &text, const QString &caption, unsigned style)
{
    QWidget *owner = QApplication::activeModalWidget();
    if (owner == nullptr) {
        owner = QApplication::activeWindow();
    }
    QMessageBox box(IconOf(style), caption, text, QMessageBox::NoButton, owner);
    if ((style & 0x0Fu) == PF_MB_OKCANCEL) {
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
    }
    return box.exec() == QMessageBox::Ok ? PF_IDOK : PF_IDCANCEL;
}

// A box asked for by another thread, waiting for the UI thread.
struct BoxRequest {
    QString text;
    QString caption;
    unsigned style = 0;
    int answer = PF_IDCANCEL;
    bool served = false;
};

// Requests waiting for the UI thread. A request crosses between the threads
// through this lock alone, never through the posted call: Qt hands that over
// with its own locks, which a thread checker cannot see into.
std::mutex g_requestsMutex;
std::condition_variable g_requestServed;
std::deque<BoxRequest *> g_requests;
bool g_applicationGone = false;  // nothing will serve a request any more

// On the UI thread: shows the oldest box waiting. One call is posted for
// each request, so every request gets one.
void ServeOneRequest()
{
    BoxRequest *request = nullptr;
    QString text;
    QString caption;
    unsigned style = 0;
    {
        std::lock_guard lock(g_requestsMutex);
        if (g_requests.empty()) {
            return;
        }
        request = g_requests.front();
        g_requests.pop_front();
        text = request->text;
        caption = request->caption;
        style = request->style;
    }
    const int answer = ShowOnUiThread(text, caption, style);
    {
        std::lock_guard lock(g_requestsMutex);
        request->answer = answer;
        request->served = true;
    }
    g_requestServed.notify_all();
}

}  // namespace

int PresentQtMessageBox(void * /*context*/, const char *text, const char *caption, unsigned style)
{
    const QString wide_text = QString::fromUtf8(text);
    const QString wide_caption = QString::fromUtf8(caption);
    QCoreApplication *application = QCoreApplication::instance();
    if (application == nullptr) {
        return PF_IDOK;
    }
    if (QThread::currentThread() == application->thread()) {
        return ShowOnUiThread(wide_text, wide_caption, style);
    }
    BoxRequest request{wide_text, wide_caption, style};
    std::unique_lock lock(g_requestsMutex);
    if (g_applicationGone) {
        return PF_IDCANCEL;
    }
    g_requests.push_back(&request);
    // Posted under the lock, which the call takes first: what the call's
    // own storage holds is then ordered before its use for a checker too.
    QMetaObject::invokeMethod(
        application, [] { ServeOneRequest(); }, Qt::QueuedConnection);
    g_requestServed.wait(lock, [&] { return request.served || g_applicationGone; });
    if (!request.served) {
        // The application ended before showing it: answered Cancel.
        g_requests.erase(std::remove(g_requests.begin(), g_requests.end(), &request), g_requests.end());
    }
    return request.answer;
}

bool UnattendedMessageBoxes()
{
    const char *value = std::getenv("TIDEWELL_UNATTENDED");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

void InstallQtMessageBoxPresenter()
{
    // Unattended: the platform's own presenter writes to standard error and
    // answers OK.
    pf_set_presenter(UnattendedMessageBoxes() ? nullptr : PresentQtMessageBox, nullptr, nullptr, nullptr);
    static QObject *watched = nullptr;  // touched on the UI thread only
    QCoreApplication *application = QCoreApplication::instance();
    if (application != nullptr && application != watched) {
        watched = application;
        {
            std::lock_guard lock(g_requestsMutex);
            g_applicationGone = false;
        }
        // Once it is gone, threads still waiting for a box are answered.
        QObject::connect(application, &QObject::destroyed, [] {
            watched = nullptr;
            {
                std::lock_guard lock(g_requestsMutex);
                g_applicationGone = true;
            }
            g_requestServed.notify_all();
        });
    }
}

}  // namespace app
