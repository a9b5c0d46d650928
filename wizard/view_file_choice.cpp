// The file choice of the identity page: check boxes and the file dialogs.
#include <QCheckBox>
#include <QFileDialog>
#include <QPushButton>

#include "wizard/file_filter.h"
#include "wizard/path_label.h"
#include "wizard/tidewell_view.h"

namespace wizard {

void CTidewellView::OnBrowseFile1()
{
    // Entries count from 1 but m_ppszExt from 0. A missing extension becomes an empty string
    // instead of an access past the end.
    BrowseUpdateFile(
        1, settings::FileDialogFilter(m_settings.m_ppszExt.empty() ? std::string{} : m_settings.m_ppszExt[0]));
}

void CTidewellView::OnBrowseFile2()
{
    // The second extension exists only when the list has at least two elements.
    BrowseUpdateFile(
        2, settings::FileDialogFilter(m_settings.m_ppszExt.size() < 2 ? std::string{} : m_settings.m_ppszExt[1]));
}

void CTidewellView::BrowseUpdateFile(int entry, const std::string &filter)
{
    QFileDialog dialog(window(), QStringLiteral("Open"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const QStringList filters = NameFiltersOf(filter);
    dialog.setNameFilters(filters);
    // front() must not be called on an empty list, and an empty filter text may yield one.
    if (!filters.isEmpty()) {
        dialog.selectNameFilter(filters.front());
    }
    const QString current = QString::fromStdString(m_settings.FileName(entry));
    if (!current.isEmpty()) {
        dialog.selectFile(current);
    }
    // Waits until the dialog is closed; cancelling leaves the settings and the page as they were.
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) {
        return;
    }
    // The path goes into the settings first, then UpdateData(false) brings it to the controls.
    m_settings.StoreChosenPath(entry, chosen.front().toStdString());
    UpdateData(false);
}

void CTidewellView::OnCheckFile1()
{
    CheckFile(1);
}

void CTidewellView::OnCheckFile2()
{
    CheckFile(2);
}

void CTidewellView::CheckFile(int entry)
{
    // Check box changes count only while the identity page, page 1, is showing.
    if (m_nPage != 1) {
        return;
    }
    // Needed before the next line, which reads the boxes' state from m_settings.
    UpdateData(true);
    const bool selected = (entry == 1 ? m_settings.m_nCheck1 : m_settings.m_nCheck2) == 1;
    // A return of 0 disables Start; any other value enables it if it was disabled.
    if (m_settings.SetEntrySelected(entry, selected) == 0) {
        m_start->setEnabled(false);
    } else if (!m_start->isEnabled()) {
        m_start->setEnabled(true);
    }
    m_start->repaint();
}

}  // namespace wizard
