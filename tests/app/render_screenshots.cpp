// Renders what a user of the wizard sees, page by page, to PNG files:
//   tidewell_screenshots <output folder>
// Runs the real program classes against instrument-sim processes on the
// offscreen platform; message boxes are answered with OK.
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/about_dialog.h"
#include "app/application.h"
#include "app/main_frame.h"
#include "app/program_icon.h"
#include "controls/label.h"
#include "gui_fixture.h"
#include "history/run_writer.h"
#include "history/time_text.h"
#include "sample_run.h"
#include "wizard/history_window.h"
#include "wizard/tidewell_view.h"

namespace {

// Set once by main before the first picture; Save writes each PNG into this folder.
QString g_output;
// One history for both runs, so that the History window shows them together.
std::string g_history;

// The window as a desktop shows it: a title bar with the icon and caption
// above what the window draws itself.
void Save(QWidget &window, const QString &name)
{
    // Lets pending layout and paint events run, so that the grab shows the window's present state.
    QApplication::processEvents();
    const QPixmap content = window.grab();
    const int bar = 30;
    // One pixel of frame on the left, right and bottom, and the bar on top: a content of 600 x 400
    // gives 602 x 431.
    QPixmap framed(content.width() + 2, content.height() + bar + 1);
    framed.fill(QColor(0x3c, 0x3f, 0x45));
    QPainter painter(&framed);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(6, (bar - 20) / 2, app::ProgramIconPixmap(20));
    QFont caption = window.font();
    caption.setBold(true);
    painter.setFont(caption);
    painter.setPen(QColor(0xf0, 0xf0, 0xf0));
    // The text begins at 32, past the icon that spans 6 to 26, and its box ends 68 pixels before
    // the right edge, clear of the close box.
    painter.drawText(QRect(32, 0, framed.width() - 100, bar), Qt::AlignVCenter | Qt::AlignLeft, window.windowTitle());
    // Close box.
    painter.setPen(QPen(QColor(0xf0, 0xf0, 0xf0), 1.6));
    const int x = framed.width() - 22;
    const int y = bar / 2;
    painter.drawLine(x - 5, y - 5, x + 5, y + 5);
    painter.drawLine(x - 5, y + 5, x + 5, y - 5);
    painter.drawPixmap(1, bar, content);
    // Ends the painting before the pixmap is saved.
    painter.end();
    const QString path = QDir(g_output).filePath(name + QStringLiteral(".png"));
    if (!framed.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    std::printf("%s\n", qPrintable(path));
}

// Returns false so that a caller can print the reason and fail in one return statement.
bool Fail(const char *what)
{
    std::fprintf(stderr, "screenshots: %s\n", what);
    return false;
}

// An update cut off at 43 % of its firmware file, begun ageMs ago: its
// writer, a child process, ends without ending the run.
bool WriteInterruptedRun(const char *serial, std::int64_t ageMs)
{
    // A separate process is needed because the run must look abandoned: its writer has to vanish
    // while this program goes on.
    const pid_t child = ::fork();
    if (child == 0) {
        history::RunStart start = testsupport::SampleRunStart(serial, history::NowMs() - ageMs);
        start.user = history::UserName();
        // 655360 is 640 * 1024, the size of the firmware file that RenderRun writes.
        const history::FileRecord file{2, "/srv/firmware/KX740_v2.3.firm", 655360, {}, 0};
        history::RunWriter writer;
        // The writer's calls return something that tests false on success, and the chain stops at
        // the first failure. 281600 of 655360 bytes is 42.97 %, saved as 43.
        const bool ok =
            !writer.Open(g_history) && !writer.Begin(start, std::span(&file, 1)) &&
            !writer.Save({"write", 2, 281600, 655360, 43, start.startedMs + 20000}, history::RunState::Writing);
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    // The test for a positive child comes first: after a failed fork, waitpid(-1) would wait for
    // any child process, the simulators included.
    return child > 0 && ::waitpid(child, &status, 0) == child && status == 0;
}

// Takes one update through the wizard and saves its pages. The good run gives pictures 1 to 4; the
// failing one gives the identity page after an interruption, the failure page and the history
// window.
bool RenderRun(bool failing)
{
    guitest::TestFolder folder;
    QStringList sim_options{QStringLiteral("--rate"), QStringLiteral("600K"), QStringLiteral("--boot-version"),
                            QStringLiteral("1.04")};
    if (failing) {
        // Makes the read-back differ from what was written, so the update ends on the failure
        // page.
        sim_options << QStringLiteral("--corrupt-readback") << QStringLiteral("4096");
    }
    guitest::SimInstrument other(folder.SimFolder(), QStringLiteral("KX7400087"));
    guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"), sim_options);
    if (!sim.Started() || !other.Started()) {
        return Fail("instrument-sim did not start");
    }
    guitest::WriteBootImage(folder.Path("bootKX740.bin"), guitest::SampleBytes(48 * 1024, 1));
    guitest::WriteBytes(folder.Path("KX740_v2.3.firm"), guitest::SampleBytes(640 * 1024, 2));
    guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                               {{"SourceName", "FileName1", folder.Path("bootKX740.bin").toStdString()},
                                {"SourceName", "FileName2", folder.Path("KX740_v2.3.firm").toStdString()},
                                {"CheckData", "check1", "1"},
                                {"History", "Path", g_history}});
    guitest::ScopedPresenter presenter;
    app::CTidewellApp application({"Tidewell", folder.Path("Tidewell.ini").toStdString()}, folder.ProgramPath());
    if (!application.InitInstance()) {
        return Fail("the wizard did not start");
    }
    app::CMainFrame &frame = *application.MainFrame();
    wizard::CTidewellView &view = frame.View();
    // The second entry of the list, the instrument that was started with sim_options.
    view.InstrumentList()->setCurrentRow(1);
    QTest::qWait(100);
    if (!failing) {
        Save(frame, QStringLiteral("1-first-page"));
    }
    QTest::mouseClick(view.StartButton(), Qt::LeftButton);
    // The result of the wait is not used: if identification fails or takes too long, the page is
    // not 1 below.
    guitest::WaitFor([&] { return !view.Identifying(); });
    if (view.Page() != 1) {
        return Fail("identification failed");
    }
    Save(frame, failing ? QStringLiteral("2-identity-page-interrupted") : QStringLiteral("2-identity-page"));
    // The same button that started the identification now starts the update.
    QTest::mouseClick(view.StartButton(), Qt::LeftButton);
    if (!failing) {
        // Waits for the write step with the bar well under way, so that the picture shows a
        // transfer in progress.
        guitest::WaitFor([&] {
            return view.ProgressPos() > 330 &&
                   view.Label(wizard::IDC_LABEL_STATUS)->text().contains(QStringLiteral("write"));
        });
        Save(frame, QStringLiteral("3-transfer-page"));
    }
    if (!guitest::WaitFor([&] { return !view.UpdateRunning(); }, 120000)) {
        return Fail("the update did not end");
    }
    Save(frame, failing ? QStringLiteral("5-end-page-failure") : QStringLiteral("4-end-page-success"));
    if (failing) {
        // An hour ago, in milliseconds, and for the other instrument. Recorded before the window
        // opens, so that the history shows it.
        if (!WriteInterruptedRun("KX7400087", 3600 * 1000)) {
            return Fail("cannot record an interrupted update");
        }
        frame.HistoryAction()->trigger();
        Save(*frame.History(), QStringLiteral("7-history-window"));
    }
    frame.close();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    QApplication qt(argc, argv);
    // The first run closes its main window while the second is still to come; that must not ask
    // the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    g_output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_output);
    // Lives until main returns, so both runs share the history, and is removed afterwards.
    QTemporaryDir historyFolder;
    g_history = historyFolder.filePath(QStringLiteral("history.sqlite")).toStdString();
    // The failing run follows an update of the same instrument cut off a minute before.
    if (!RenderRun(false) ||
        (!WriteInterruptedRun("KX7400112", 60 * 1000) && !Fail("cannot record an interrupted update")) ||
        !RenderRun(true)) {
        // Reached when a run fails or the interrupted update cannot be recorded. Fail returns
        // false, so its negation joins the message to the condition.
        return 1;
    }
    // The version text is read from the program file named here, not from this tool.
    app::CAboutDlg about(nullptr, TIDEWELL_PROGRAM_PATH);
    about.show();
    Save(about, QStringLiteral("6-about-box"));
    return 0;
}
