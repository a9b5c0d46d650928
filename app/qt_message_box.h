// The program's message boxes: a presenter for platform/message_box.h that
// shows Qt message boxes on the UI thread. A box asked for on another thread
// is handed to the UI thread, and the asking thread waits until it is closed
// (or until the application ends, which answers Cancel).
#ifndef APP_QT_MESSAGE_BOX_H
#define APP_QT_MESSAGE_BOX_H

namespace app {

// Installs the presenter; call on the UI thread once the QApplication exists.
// With TIDEWELL_UNATTENDED set to a non-empty value other than "0", nobody is
// there to click: every box is written to standard error as "<caption>:
// <text>" and answered with its default button (OK) at once.
void InstallQtMessageBoxPresenter();

// True when TIDEWELL_UNATTENDED asks for unattended message boxes.
bool UnattendedMessageBoxes();

// The presenter itself (a pf_presenter).
int PresentQtMessageBox(void *context, const char *text, const char *caption, unsigned style);

}  // namespace app

#endif
