#include "app/qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <cstdlib>
#include <cstring>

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
    int answer = PF_IDCANCEL;
    QMetaObject::invokeMethod(
        application, [&] { answer = ShowOnUiThread(wide_text, wide_caption, style); },
        Qt::BlockingQueuedConnection);
    return answer;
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
}

}  // namespace app
