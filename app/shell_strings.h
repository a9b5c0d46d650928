// Texts of the program shell (frame, menus, status bar), by number.
#ifndef APP_SHELL_STRINGS_H
#define APP_SHELL_STRINGS_H

#include <QString>

namespace app {

enum ShellString : unsigned {
    IDP_OLE_INIT_FAILED = 100,
    IDR_MAINFRAME = 128,
    AFX_IDS_APP_TITLE = 57344,
    AFX_IDS_IDLEMESSAGE = 57345,
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_INDICATOR_CAPS = 59137,
    ID_INDICATOR_NUM = 59138,
    ID_INDICATOR_SCRL = 59139,
    ID_VIEW_STATUS_BAR = 59393,
};

// The text with that number; a command's prompt is the part before "\n",
// its short name the part after.
QString ShellText(unsigned id);
QString CommandPrompt(unsigned id);

}  // namespace app

#endif
