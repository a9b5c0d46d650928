// The list of connected instruments, and the connection to the chosen one.
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>
#include <cstdio>

#include "controls/label.h"
#include "flow/identification.h"
#include "flow/instrument_search.h"
#include "wizard/tidewell_view.h"
#include "wizard/view_text.h"

namespace wizard {

namespace {

// The list sorts its serial numbers without regard to case, as list boxes do.
class SerialItem : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem &other) const override
    {
        const int order = text().compare(other.text(), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : text() < other.text();
    }
};

}  // namespace

void CTidewellView::RefreshInstrumentList()
{
    const flow::SearchResult found = flow::SearchInstruments();
    m_nDeviceCount = static_cast<std::int32_t>(found.instruments.size());
    if (found.tooMany) {
        std::fprintf(stderr, "Tidewell: more than %zu instruments are connected; only the first %zu are listed\n",
                     flow::kMostInstruments, flow::kMostInstruments);
    }

    const QSignalBlocker quiet(m_list);
    for (int row = m_list->count() - 1; row >= 0; --row) {
        delete m_list->takeItem(row);
    }
    for (const flow::FoundAddress &instrument : found.instruments) {
        m_list->addItem(new SerialItem(QString::fromUtf8(instrument.serial)));
    }
    if (m_list->count() > 0) {
        m_list->setCurrentRow(0);
        m_strSelectedSerial = m_list->item(0)->text();
    } else {
        m_strSelectedSerial.clear();
    }
}

void CTidewellView::OnSelChangeInstrument()
{
    const QListWidgetItem *item = m_list->currentItem();
    m_strSelectedSerial = item != nullptr ? item->text() : QString{};
}

void CTidewellView::OnDeviceChange()
{
    // Also while an update runs: the search never touches the open connection.
    RefreshInstrumentList();
    // An unattended automatic run waiting for its one instrument starts as
    // soon as exactly one is there.
    if (m_nUnattendedTimer != 0 && m_nPage == 0 && !UpdateRunning() && m_settings.m_bInteractive == 0 &&
        m_nDeviceCount == 1) {
        killTimer(m_nUnattendedTimer);
        m_nUnattendedTimer = 0;
        OnStart();
    }
}

void CTidewellView::CloseConnection()
{
    // The worker's connection is left to it; it is closed when it has ended.
    if (m_updater && !UpdateRunning()) {
        m_updater->Close();
    }
}

void CTidewellView::ShowStatusError(flow::FailureLine line, std::uint32_t text)
{
    ClearDetailLabels();
    controls::CLabel *target = line == flow::FailureLine::Identity ? m_labelMaker : m_labelStatus;
    target->setText(Text(text));
    target->repaint();
}

void CTidewellView::SetBusy(bool busy)
{
    m_bIdentifying = busy;
    m_start->setEnabled(!busy);
    m_back->setEnabled(false);
    m_list->setEnabled(!busy);
    if (busy) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

int CTidewellView::ConnectAndIdentify()
{
    if (UpdateRunning()) {
        return 0;
    }
    // The last worker has sent its last message but may still be on its way
    // out of the updater that is about to be replaced.
    if (m_hWorker.joinable()) {
        m_hWorker.join();
    }
    const QByteArray serial = m_strSelectedSerial.toUtf8();
    m_updater.reset();
    m_updater = std::make_unique<flow::Updater>(
        std::string(serial.constData(), static_cast<std::size_t>(serial.size())), FlowObserver());
    m_recorder->Attach(m_updater.get());
    SetBusy(true);
    // The link may take its whole time-out to answer: not on this thread.
    if (!StartWorker([updater = m_updater.get()] { updater->Identify(); })) {
        SetBusy(false);
        ShowStatusError(flow::FailureLine::Status, texts::kTextCannotConnect);
        return 0;
    }
    return 1;
}

std::intptr_t CTidewellView::OnIdentified(const flow::IdentifyOutcome &outcome)
{
    SetBusy(false);
    if (m_bDestroying) {
        return 0;
    }
    if (!outcome.ok) {
        ShowStatusError(outcome.failureLine, outcome.failureText);
        if (m_host != nullptr && m_host->UnattendedWaitMs() >= 0) {
            // Nobody is there to try again: say why, and end.
            std::fprintf(stderr, "Tidewell: %s\n", texts::LoadText(outcome.failureText));
            EndProgram(static_cast<int>(flow::ExitStatusOfIdentification(outcome.failureText)));
        }
        return 0;
    }
    m_nPage = 1;
    controls::CLabel *const lines[] = {m_labelMaker, m_labelModel, m_labelSerial, m_labelVersion};
    const std::array<std::string, 4> identity = texts::IdentityLines(outcome);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        lines[i]->ChangeText(QString::fromStdString(identity[i]));
    }

    m_start->setText(Text(texts::kTextDownload));
    m_start->setEnabled(m_settings.m_nSelectMask != 0);
    m_back->setEnabled(true);
    ShowFileChoice(true);
    m_labelStatus->ChangeText(Text(texts::kTextSelectFiles));
    m_labelGuide->ChangeText(Text(texts::kTextFileSelected));
    m_labelGuide->BlinkText(false);
    m_labelGuide->ChangeTextColor(Black());
    m_settings.FillFileTexts();
    UpdateData(false);
    ShowInterruptedUpdate(m_updater->Serial());
    if (outcome.serialDiffers) {
        // Another instrument answers at the chosen one's address: the user
        // decides, an automatic run does not write it.
        const std::string text =
            "This instrument reports serial number " + outcome.fields[2] + ", not " + m_updater->Serial() + ".";
        m_labelGuide->ChangeText(QString::fromStdString(text));
        m_labelGuide->ChangeTextColor(Red());
        if (m_host != nullptr && m_host->UnattendedWaitMs() >= 0) {
            std::fprintf(stderr, "Tidewell: %s\n", text.c_str());
        }
    }

    // The model line stays with the flow for the package check. Start is
    // pressed once this message is handled and the worker has ended.
    if (m_settings.m_bInteractive == 0 && m_settings.m_nSelectMask != 0) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_nPage == 1 && !UpdateRunning()) {
                    OnStart();
                }
            },
            Qt::QueuedConnection);
    }
    return 1;
}

}  // namespace wizard
