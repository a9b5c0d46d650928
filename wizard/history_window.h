// The History window (menu View > History): the runs the update history
// holds, newest first, narrowed to the serial numbers that hold the typed
// text, and exported as CSV. It only reads: a missing, damaged or newer
// history file is told in the window and left as it is.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace wizard {

class HistoryWindow : public QWidget {
public:
    // The table shows at most this many runs; the export writes them all.
    static constexpr int kShownRuns = 1000;

    explicit HistoryWindow(std::string historyPath, QWidget *parent = nullptr);

    // Reads the history again with the filter as it stands.
    void Reload();
    // Writes the runs the filter picks to path as CSV. The error text, empty
    // when the file was written.
    QString ExportTo(const QString &path);

    const std::string &HistoryPath() const { return historyPath; }
    QLineEdit *SerialFilter() const { return filter; }
    QTableWidget *Table() const { return table; }
    // The line above the table: how many runs, or what is wrong with the file.
    QLabel *Message() const { return message; }
    QPushButton *ExportButton() const { return exportButton; }

private:
    void ChooseExportFile();

    std::string historyPath;
    QLineEdit *filter = nullptr;
    QTableWidget *table = nullptr;
    QLabel *message = nullptr;
    QPushButton *exportButton = nullptr;
};

}  // namespace wizard
