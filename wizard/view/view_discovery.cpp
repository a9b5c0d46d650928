// The list of connected instruments, and the connection to the chosen one.
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

#include "app/label.h"
#include "wizard/identification.h"
#include "wizard/view/tidewell_view.h"
#include "wizard/view/view_text.h"

namespace wizard::view {

namespace {

// The list sorts its serial numbers without regard to case, as list boxes do.
class SerialItem : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    // Texts that differ only in case fall through to the case-sensitive comparison, so "ab1" and
    // "AB1" have a fixed order instead of counting as equal.
    bool operator<(const QListWidgetItem &other) const override
    {
        const int order = text().compare(other.text(), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : text() < other.text();
    }
};

}  // namespace

// Rebuilds the list from a new search and selects the first row; an earlier choice is not carried
// over.
void CTidewellView::RefreshInstrumentList()
{
    m_nSearchResult = MioSearchDevices(MIO_WIRE_USB, m_DeviceTable.data(),
                                       static_cast<std::int32_t>(m_DeviceTable.size()), &m_nDeviceCount,
                                       nullptr);
    // Keeps the loop inside the table whatever count comes back: -1 gives no rows, and a count
    // above the table's size gives the table's size.
    const std::int32_t count =
        std::clamp<std::int32_t>(m_nDeviceCount, 0, static_cast<std::int32_t>(m_DeviceTable.size()));

    // The list emits no signals while it is rebuilt, so m_strSelectedSerial has to be set by hand
    // below.
    const QSignalBlocker quiet(m_pList);
    // Going from the last row down keeps the remaining row numbers valid. takeItem gives up
    // ownership of the item, hence the delete.
    for (int row = m_pList->count() - 1; row >= 0; --row) {
        delete m_pList->takeItem(row);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        std::array<char, 256> serial{};
        if (MioDecodeSerialNumber(serial.data(), static_cast<std::int32_t>(serial.size()),
                                  &m_DeviceTable[static_cast<std::size_t>(i)]) != MIO_OK) {
            continue;  // nothing the user could choose
        }
        m_pList->addItem(new SerialItem(QString::fromUtf8(serial.data())));
    }
    if (m_pList->count() > 0) {
        m_pList->setCurrentRow(0);
        // Read from the row itself, since skipped devices or sorting can make row 0 differ from
        // the table's first entry.
        m_strSelectedSerial = m_pList->item(0)->text();
    } else {
        m_strSelectedSerial.clear();
    }
}

void CTidewellView::OnSelChangeInstrument()
{
    const QListWidgetItem *item = m_pList->currentItem();
    m_strSelectedSerial = item != nullptr ? item->text() : QString{};
}

void CTidewellView::OnDeviceChange()
{
    // Also while an update runs: the search never touches the open connection.
    RefreshInstrumentList();
}

void CTidewellView::CloseConnection()
{
    wizard::CloseConnection(m_nConnection);
}

void CTidewellView::ShowStatusError(int label, std::uint32_t text)
{
    ClearDetailLabels();
    // Any label number other than kLabelMaker ends up on the status line.
    app::CLabel *target = label == wizard::kLabelMaker ? m_labelMaker : m_labelStatus;
    target->setText(Text(text));
    target->repaint();
}

// Returns 1 once the identity page is filled and 0 after showing the failure. The identification
// runs within this call, so the caller waits for it.
int CTidewellView::ConnectAndIdentify()
{
    // Must stay a named variable: the string_view passed below points into its bytes.
    const QByteArray serial = m_strSelectedSerial.toUtf8();
    const wizard::IdentifyOutcome outcome =
        wizard::ConnectAndIdentify(std::string_view(serial.constData(), static_cast<std::size_t>(serial.size())),
                                   m_nConnection);
    if (!outcome.ok) {
        ShowStatusError(outcome.failureLabel, outcome.failureText);
        return 0;
    }
    app::CLabel *const lines[] = {m_labelMaker, m_labelModel, m_labelSerial, m_labelVersion};
    // Relies on outcome.lines having no more entries than the four labels above.
    for (std::size_t i = 0; i < outcome.lines.size(); ++i) {
        lines[i]->ChangeText(QString::fromStdString(outcome.lines[i]));
    }

    m_pStart->setText(Text(wizard::kTextDownload));
    m_pStart->setEnabled(m_settings.m_nSelectMask != 0);
    m_pBack->setEnabled(true);
    ShowFileChoice(true);
    m_labelStatus->ChangeText(Text(wizard::kTextSelectFiles));
    m_labelGuide->ChangeText(Text(wizard::kTextFileSelected));
    m_labelGuide->BlinkText(false);
    m_labelGuide->ChangeTextColor(Black());
    m_settings.FillFileTexts();
    // StartUpdate reads the controls back with UpdateData(true), so they must show the settings
    // before an automatic start.
    UpdateData(false);

    // The model line went to g_szInstrumentModelLine inside the identification,
    // before any update can start.
    if (m_settings.m_bInteractive == 0 && m_settings.m_nSelectMask != 0) {
        OnStart();
    }
    return 1;
}

}  // namespace wizard::view
