/*
 * Keeps the title and path of the document and calls the observer, if one is set, on each
 * SetTitle, even when the text is unchanged.
 */
#include "app/document.h"

#include <QFileInfo>

namespace app {

bool CTidewellDoc::OnNewDocument()
{
    m_strPathName.clear();
    SetTitle(QStringLiteral("Bootloader update"));
    return true;
}

bool CTidewellDoc::OnOpenDocument(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable()) {
        return false;
    }
    // Set only after the check, so a refused file leaves the former path and title.
    m_strPathName = file.absoluteFilePath();
    SetTitle(file.fileName());
    return true;
}

void CTidewellDoc::SetTitle(const QString &title)
{
    m_strTitle = title;
    if (m_titleObserver) {
        m_titleObserver();
    }
}

}  // namespace app
