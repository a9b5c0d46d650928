// The History window on real history files: order, the serial filter,
// interrupted runs, the CSV export, and files it must only look at.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "history/history_file.h"
#include "history/run_writer.h"
#include "sample_run.h"
#include "temp_folder.h"
#include "wizard/history_window.h"

using wizard::HistoryWindow;

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kStart = 1797243725000;  // 2026-12-14

// Writes a complete run that ends half a minute after its start. Each writer call gives a value
// that tests true on failure, so the chain stops at the first step that fails and the function
// returns false.
bool WriteEndedRun(const std::string &path, const history::RunStart &start, const std::string &message)
{
    history::RunWriter writer;
    // The comma and quotes in the name make the CSV export quote this field and double its inner
    // quotes.
    const history::FileRecord file{2, "/srv/kx740, \"new\".firm", 70000, std::string(32, '\x5a'), 0xC0000};
    const history::Checkpoint done{"verify", 2, 70000, 70000, 100, start.startedMs + kMinute / 2};
    history::RunEnd end;
    end.endedMs = start.startedMs + kMinute / 2;
    end.codeName = "ROMFEED_OK";
    end.outcome = "success";
    end.message = message;
    return !writer.Open(path) && !writer.Begin(start, std::span(&file, 1)) &&
           !writer.Save(done, history::RunState::Written) && !writer.Finish(end, done);
}

// A run cut off at 43 % of the firmware file: its writer, a child process,
// ends without ending the run.
bool WriteInterruptedRun(const std::string &path, std::int64_t startedMs)
{
    const pid_t child = ::fork();
    if (child == 0) {
        history::RunWriter writer;
        history::RunStart start = testsupport::SampleRunStart("KX7400112", startedMs, "wizard");
        // Taken in the child, so that the run belongs to a process that is gone when the window
        // reads the file.
        start.process = history::ThisProcess();
        // 32768 of 76000 bytes is 43.1 %, stored as the 43 that the window is expected to show.
        const bool ok = !writer.Open(path) && !writer.Begin(start, {}) &&
                        !writer.Save({"write", 2, 32768, 76000, 43, startedMs}, history::RunState::Writing);
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    // A failed fork gives -1 and must not reach waitpid, where -1 means any child. A status of 0
    // means a normal exit with code 0; a child killed by a signal gives another value.
    return child > 0 && ::waitpid(child, &status, 0) == child && status == 0;
}

// Lists names one level deep. A set is used because directory_iterator promises no order, so two
// listings can be compared directly.
std::set<std::string> FolderEntries(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Reads the cells from top to bottom as displayed. Each cell must have an item, since item()
// returns null for one that was never set.
QStringList Column(const QTableWidget &table, int column)
{
    QStringList cells;
    for (int row = 0; row < table.rowCount(); ++row) {
        cells << table.item(row, column)->text();
    }
    return cells;
}

// Positions in the window's table; they must follow its column order.
constexpr int kSerialColumn = 1;
constexpr int kResultColumn = 8;

}  // namespace

// The first three tests look at one history file that initTestCase fills once, so their expected
// rows and counts depend on exactly those runs. The last test makes its own folders.
class HistoryWindowTest : public QObject {
    Q_OBJECT

private:
    // Must stay declared before path, whose initialiser uses it.
    testsupport::TempFolder folder;
    std::string path = folder / "history.sqlite";

private slots:
    // Writes three runs, oldest first, ten minutes apart: ended, interrupted, ended. Qt Test calls
    // this slot before the others and skips them if it fails.
    void initTestCase()
    {
        QVERIFY(history::PrepareHistory(path).Usable());
        QVERIFY(WriteEndedRun(path, testsupport::SampleRunStart("KX7400112", kStart, "wizard"),
                              "Update has completed successfully."));
        QVERIFY(WriteInterruptedRun(path, kStart + 10 * kMinute));
        history::RunStart odd = testsupport::SampleRunStart("KX7400087", kStart + 20 * kMinute, "wizard");
        // A spreadsheet would take a cell that starts with an equals sign as a formula; the export
        // test looks for this value.
        odd.versionBefore = "=cmd|' /C calc'!A0";
        QVERIFY(WriteEndedRun(path, odd, "Line one, \"quoted\"\nline two"));
    }

    void newestFirstWithInterruptedRunsShownAsSuch()
    {
        HistoryWindow window(path);
        // The reverse of the order in which the runs were written.
        QCOMPARE(Column(*window.Table(), kSerialColumn), (QStringList{"KX7400087", "KX7400112", "KX7400112"}));
        QCOMPARE(Column(*window.Table(), kResultColumn),
                 (QStringList{"success", "interrupted: firmware file 43 %", "success"}));
        QVERIFY(window.ExportButton()->isEnabled());
    }

    void filterNarrowsToSerialNumbersHoldingTheText()
    {
        HistoryWindow window(path);
        // The cases cover a match at the end, letter case, surrounding blanks, no match and no
        // filter. The empty case stays last because the message check after the loop expects all
        // three runs.
        const std::pair<QString, QStringList> cases[] = {
            {QStringLiteral("0087"), {"KX7400087"}},
            {QStringLiteral("kx74001"), {"KX7400112", "KX7400112"}},
            {QStringLiteral("  112 "), {"KX7400112", "KX7400112"}},
            {QStringLiteral("nobody"), {}},
            {QString(), {"KX7400087", "KX7400112", "KX7400112"}},
        };
        for (const auto &[typed, serials] : cases) {
            // Key clicks add to the text already there, so the previous case has to be cleared
            // first.
            window.SerialFilter()->clear();
            QTest::keyClicks(window.SerialFilter(), typed);
            QCOMPARE(Column(*window.Table(), kSerialColumn), serials);
            QCOMPARE(window.ExportButton()->isEnabled(), !serials.isEmpty());
        }
        QVERIFY(window.Message()->text().contains(QStringLiteral("3 updates")));
    }

    // The real export, with what a spreadsheet must not misread.
    void exportWritesTheFilteredRunsAsCsv()
    {
        HistoryWindow window(path);
        const std::string csv = folder / "export.csv";
        // ExportTo returns an empty string on success and a message on failure.
        QCOMPARE(window.ExportTo(QString::fromStdString(csv)), QString());
        std::string text = testsupport::ReadFile(csv);
        QVERIFY(text.starts_with("id,started,ended,state,interrupted,serial,"));
        // The header, three runs, and the line break inside the quoted message.
        QCOMPARE(std::count(text.begin(), text.end(), '\n'), 5);
        QVERIFY(text.find(",yes,KX7400112,") != std::string::npos);
        // The value gets a leading apostrophe so that it reads as text. It holds no comma, double
        // quote or line break, so it must not be quoted as well.
        QVERIFY(text.find(",\"'=cmd|' /C calc'!A0\",") == std::string::npos);
        QVERIFY(text.find(",'=cmd|' /C calc'!A0,") != std::string::npos);
        QVERIFY(text.find(",\"Line one, \"\"quoted\"\"\nline two\",") != std::string::npos);
        QVERIFY(text.find(",\"/srv/kx740, \"\"new\"\".firm\",70000,") != std::string::npos);
        // Newest first, as shown.
        QVERIFY(text.find("KX7400087") < text.find("KX7400112"));

        QTest::keyClicks(window.SerialFilter(), QStringLiteral("0087"));
        QCOMPARE(window.ExportTo(QString::fromStdString(csv)), QString());
        text = testsupport::ReadFile(csv);
        // The header, one run and the line break inside its message: 1 + 1 + 1. The second export
        // replaces the first file instead of adding to it.
        QCOMPARE(std::count(text.begin(), text.end(), '\n'), 3);
        QVERIFY(text.find("KX7400112") == std::string::npos);

        const std::string nowhere = folder / "no-such-folder/export.csv";
        // A missing parent folder must be reported, not created.
        QVERIFY(!window.ExportTo(QString::fromStdString(nowhere)).isEmpty());
        QVERIFY(!std::filesystem::exists(folder / "no-such-folder"));
    }

    // Looking never begins, moves or mends a history file, nor touches what
    // stands in its place.
    void badOrMissingFilesAreToldAndLeftAsTheyAre()
    {
        struct Case {
            std::string content;  // of the file, or of a file in the folder
            bool inFolder;
            QString told;
        };
        // In turn: no file at all, 240 bytes of plain text, a database header with a bad body, and
        // a folder in the file's place. The explicit length 16 keeps the zero byte that ends the
        // SQLite signature, making 100 bytes with the 84 that follow.
        const Case cases[] = {
            {"", false, QStringLiteral("does not exist")},
            {std::string(40, 'n') + std::string(200, '\n'), false, QStringLiteral("is not a database")},
            {std::string("SQLite format 3\0", 16) + std::string(84, '\x01'), false, QStringLiteral("cannot be read")},
            {"kept by hand", true, QStringLiteral("is a folder, not a history file; it is left as it is")},
        };
        for (const auto &[content, inFolder, told] : cases) {
            testsupport::TempFolder own;
            const std::string file = own / "history.sqlite";
            const std::string written = inFolder ? file + "/notes.txt" : file;
            if (!content.empty()) {
                testsupport::WriteFile(written, content);
            }
            // Taken before the window exists, so that any side file made by opening or reloading
            // shows up as a difference.
            const std::set<std::string> before = FolderEntries(own / "");
            HistoryWindow window(file);
            QVERIFY2(window.Message()->text().contains(told), qPrintable(window.Message()->text()));
            QCOMPARE(window.Table()->rowCount(), 0);
            QVERIFY(!window.ExportButton()->isEnabled());
            window.Reload();
            QCOMPARE(FolderEntries(own / ""), before);
            if (!content.empty()) {
                QCOMPARE(testsupport::ReadFile(written), content);
            }
            if (inFolder) {
                // The outer listing does not go into subfolders, so the folder's own entries are
                // checked here.
                QCOMPARE(FolderEntries(file), std::set<std::string>{"notes.txt"});
            }
        }
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(HistoryWindowTest)
#include "history_window_test.moc"
