/*
 * Shows the recorded updates in a table that can be narrowed by serial number and exported as CSV.
 * The constructor builds the widgets and loads the table, and each change of the filter text calls
 * Reload(), which reads the history anew. The export reads it again with the same filter instead
 * of taking the table's rows, because the table stops at kShownRuns. Neither path creates a
 * history: both test for the file before they open it. Problems with loading appear in the label
 * above the table, those of an export in a message box.
 */
#include "wizard/history_window.h"

#include <sys/stat.h>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <vector>

#include "flow/update_observer.h"
#include "history/run_csv.h"
#include "history/run_reader.h"
#include "history/time_text.h"
#include "platform/message_box.h"
#include "texts/interrupted_text.h"

namespace wizard {

namespace {

// The values are column indexes, and ColumnCount, which must stay last, sizes the table. The
// header labels and the cells array in Reload() follow this order by position, so a new column has
// to be added in all three places.
enum Column { Started, Serial, Model, VersionBefore, VersionAfter, FrontEnd, UserHost, Files, Result, ColumnCount };

QString Text(const std::string &text)
{
    return QString::fromStdString(text);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Shared by the table and the export so that both select the same runs. The limit keeps its
// default here; Reload() sets its own.
history::RunFilter FilterOf(const QLineEdit &edit)
{
    history::RunFilter filter;
    filter.serialPart = edit.text().trimmed().toStdString();
    return filter;
}

QString FilesCell(const history::RunRow &run)
{
    QStringList kinds;
    for (const auto &file : run.files) {
        // The record holds the kind as a plain number, the same one HistoryRecorder stored from
        // flow::FileKind, so the cast turns it back.
        kinds << Text(std::string(to_string(static_cast<flow::FileKind>(file.kind))));
    }
    return kinds.isEmpty() ? QStringLiteral("-") : kinds.join(QStringLiteral(", "));
}

}  // namespace

// The parent owns the window, yet Qt::Window makes it a separate top-level window. The child
// widgets belong to this object and need no delete.
HistoryWindow::HistoryWindow(std::string path, QWidget *parent)
    : QWidget(parent, Qt::Window), historyPath(std::move(path))
{
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("Update History"));
    filter = new QLineEdit(this);
    filter->setPlaceholderText(QStringLiteral("all instruments"));
    filter->setClearButtonEnabled(true);
    auto *filterLabel = new QLabel(QStringLiteral("&Serial number:"), this);
    // The buddy makes the label's mnemonic, Alt+S, move the focus to the filter field.
    filterLabel->setBuddy(filter);
    exportButton = new QPushButton(QStringLiteral("&Export as CSV..."), this);
    auto *closeButton = new QPushButton(QStringLiteral("Close"), this);
    message = new QLabel(this);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    table = new QTableWidget(0, ColumnCount, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Started"), QStringLiteral("Serial number"),
                                      QStringLiteral("Model"), QStringLiteral("Version before"),
                                      QStringLiteral("Version after"), QStringLiteral("Front end"),
                                      QStringLiteral("User@host"), QStringLiteral("Files"), QStringLiteral("Result")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);

    auto *top = new QHBoxLayout;
    top->addWidget(filterLabel);
    top->addWidget(filter, 1);
    top->addWidget(exportButton);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(closeButton);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(message);
    layout->addWidget(table, 1);
    layout->addLayout(bottom);
    resize(900, 420);

    connect(filter, &QLineEdit::textChanged, this, [this] { Reload(); });
    connect(exportButton, &QPushButton::clicked, this, [this] { ChooseExportFile(); });
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    // This comes last because Reload() uses the filter, table, label and button made above.
    Reload();
}

void HistoryWindow::Reload()
{
    // Emptying the table and disabling the export first means that each early return below leaves
    // no rows of an older query beside its message.
    table->setRowCount(0);
    exportButton->setEnabled(false);
    // Looking must not begin a history: a missing file is only told.
    if (!Exists(historyPath)) {
        message->setText(QStringLiteral("No update has been recorded yet: %1 does not exist.").arg(Text(historyPath)));
        return;
    }
    history::RunFilter query = FilterOf(*filter);
    // One run more than is shown is asked for, only to learn whether there are more. If kShownRuns
    // + 1 rows come back, the extra one is dropped again; exactly kShownRuns rows mean that
    // nothing was left out.
    query.limit = kShownRuns + 1;
    std::vector<history::RunRow> runs;
    if (const history::Error error = history::ReadRuns(historyPath, query, runs); error) {
        message->setText(QStringLiteral("The update history cannot be read: %1").arg(Text(error.text)));
        return;
    }
    const bool more = runs.size() > static_cast<std::size_t>(kShownRuns);
    if (more) {
        // The rows come newest first, as the messages below tell the user, so the last one is the
        // oldest.
        runs.pop_back();
    }
    // The rows must exist before the cells are set, because setItem() ignores positions outside
    // the table.
    table->setRowCount(static_cast<int>(runs.size()));
    for (int row = 0; row < static_cast<int>(runs.size()); ++row) {
        const history::RunRow &run = runs[static_cast<std::size_t>(row)];
        // The array has ColumnCount places, so a missing cell would compile and show as an empty
        // column; keep the order of the Column enumeration.
        const QString cells[ColumnCount] = {Text(history::MinuteText(run.start.startedMs)),
                                            Text(run.start.serial),
                                            Text(run.start.model),
                                            Text(run.start.versionBefore),
                                            Text(run.versionAfter),
                                            Text(run.start.frontEnd),
                                            Text(run.start.user + "@" + run.start.host),
                                            FilesCell(run),
                                            Text(texts::RunResultCell(run))};
        for (int column = 0; column < ColumnCount; ++column) {
            // The table takes ownership of the item in setItem() and deletes it when the rows are
            // cleared.
            auto *item = new QTableWidgetItem(cells[column]);
            // Only the result cell of an interrupted run turns red; the rest of its row keeps the
            // normal colour.
            if (column == Result && run.interrupted) {
                item->setForeground(QColor(0xc0, 0x00, 0x00));
            }
            table->setItem(row, column, item);
        }
    }
    table->resizeColumnsToContents();
    exportButton->setEnabled(!runs.empty());
    // Trimmed as in FilterOf(), so that a filter of blanks counts as none and an empty result is
    // not blamed on it.
    const QString part = filter->text().trimmed();
    if (runs.empty()) {
        message->setText(part.isEmpty()
                             ? QStringLiteral("No update is recorded.")
                             : QStringLiteral("No update of a serial number holding \"%1\" is recorded.").arg(part));
    } else if (more) {
        message->setText(
            QStringLiteral("The newest %1 updates are shown; the export writes all of them.").arg(kShownRuns));
    } else {
        message->setText(runs.size() == 1 ? QStringLiteral("1 update.")
                                          : QStringLiteral("%1 updates, newest first.").arg(runs.size()));
    }
}

// Returns an empty text on success and otherwise the sentence to show, so the caller needs no
// separate flag. The filter is read at the time of the call.
QString HistoryWindow::ExportTo(const QString &path)
{
    std::vector<history::RunRow> runs;
    if (!Exists(historyPath)) {
        return QStringLiteral("No update has been recorded yet: %1 does not exist.").arg(Text(historyPath));
    }
    // No limit is set on this query, unlike the one for the table.
    if (history::Error error = history::ReadRuns(historyPath, FilterOf(*filter), runs); error) {
        return QStringLiteral("The update history cannot be read: %1").arg(Text(error.text));
    }
    if (history::Error error = history::WriteRunsCsv(path.toStdString(), runs); error) {
        return Text(error.text);
    }
    return {};
}

void HistoryWindow::ChooseExportFile()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the update history"),
                                                      QStringLiteral("tidewell-history.csv"),
                                                      QStringLiteral("CSV files (*.csv);;All files (*)"));
    // An empty path means that the user cancelled the dialog, which is no error.
    if (path.isEmpty()) {
        return;
    }
    // Only a failure is reported; after a successful export no message appears.
    if (const QString error = ExportTo(path); !error.isEmpty()) {
        pf_message_box(error.toStdString().c_str(), "Update History", PF_MB_OK | PF_MB_ICONWARNING);
    }
}

}  // namespace wizard
