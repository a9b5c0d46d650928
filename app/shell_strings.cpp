/*
 * Turns a text number into a QString by looking it up in a table fixed at compile time. ShellText
 * yields the stored entry whole; CommandPrompt calls it and cuts the result at the first line
 * break. Neither keeps state, so call order does not matter.
 */
#include "app/shell_strings.h"

#include <array>

#include "platform/string_table.h"

namespace app {

namespace {

// The size is spelled out: a row added without raising 28 fails to compile, and a row removed
// without lowering it leaves a value-initialised entry at the end.
constexpr std::array<pf_string_entry, 28> kShellTable{{
    {IDP_OLE_INIT_FAILED, "OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
    {IDR_MAINFRAME, "Tidewell\n\nTidewell\n\n\nTidewell.Document\nTidewell.Document"},
    {AFX_IDS_APP_TITLE, "Tidewell"},
    {AFX_IDS_IDLEMESSAGE, "Ready"},
    {ID_FILE_NEW, "Create a new document\nNew"},
    {ID_FILE_OPEN, "Open an existing setting file\nOpen Setting"},
    {57602, "Close the active document\nClose"},
    {57603, "Save the active document\nSave"},
    {57604, "Save the active document with a new name\nSave As"},
    {57616, "Open this document"},
    {57617, "Open this document"},
    {57618, "Open this document"},
    {57619, "Open this document"},
    {57634, "Copy the selection and put it on the Clipboard\nCopy"},
    {57635, "Cut the selection and put it on the Clipboard\nCut"},
    {57637, "Insert Clipboard contents\nPaste"},
    {57643, "Undo the last action\nUndo"},
    {ID_APP_ABOUT, "Display program information, version number and copyright\nAbout"},
    {ID_APP_EXIT, "Quit the application\nExit"},
    {57680, "Switch to the next window pane\nNext Pane"},
    {57681, "Switch back to the previous window pane\nPrevious Pane"},
    {59136, "EXT"},
    {ID_INDICATOR_CAPS, "CAP"},
    {ID_INDICATOR_NUM, "NUM"},
    {ID_INDICATOR_SCRL, "SCRL"},
    {59140, "OVR"},
    {59141, "REC"},
    {ID_VIEW_STATUS_BAR, "Show or hide the status bar.\nToggle StatusBar"},
}};

}  // namespace

QString ShellText(unsigned id)
{
    const char *text = pf_load_string(kShellTable.data(), kShellTable.size(), id);
    // An unknown number gives a null QString, for which isEmpty() is true.
    return text != nullptr ? QString::fromUtf8(text) : QString{};
}

QString CommandPrompt(unsigned id)
{
    const QString text = ShellText(id);
    // ID_FILE_NEW yields "Create a new document"; "Ready" has no line break, so indexOf gives -1
    // and it comes back whole.
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    return newline < 0 ? text : text.left(newline);
}

}  // namespace app
