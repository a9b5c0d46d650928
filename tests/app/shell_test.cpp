// The program shell: main window, about box and version block, the Qt
// message boxes across threads, and a whole automatic run in-process.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/about_dialog.h"
#include "app/application.h"
#include "app/information_options.h"
#include "app/main_frame.h"
#include "app/qt_message_box.h"
#include "app/version_info.h"
#include "gui_fixture.h"
#include "platform/message_box.h"
#include "scoped_environment.h"
#include "wizard/history_window.h"
#include "wizard/tidewell_view.h"

// Runs the program's classes inside the test process, under one QApplication. Where a test needs
// instruments it starts simulators in its own folder.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    // The tests open and close several main windows in turn; closing one must not ask the shared
    // application to quit.
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    // Without an instrument and without automatic mode the wizard rests on its first page, so the
    // window can be examined undisturbed.
    void mainWindowHasMenusStatusBarAndCaption()
    {
        guitest::TestFolder folder;
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                                   {{"Title", "Model", "QX12"}, {"Title", "Label", "Service tool"}});
        // The words of a command line, the program name first and then the settings file, followed
        // by the program's path.
        app::CTidewellApp application({"Tidewell", folder.Path("Tidewell.ini").toStdString()}, folder.ProgramPath());
        QVERIFY(application.InitInstance());
        app::CMainFrame &frame = *application.MainFrame();
        QVERIFY(frame.isVisible());
        QCOMPARE(frame.windowTitle(), QStringLiteral("QX12 - Service tool"));

        QStringList menus;
        QStringList items;
        // Lists the items of all menus in one row, in menu order: one from Exit, two from View and
        // one from Help. "E&xit" is thus both a menu and its single item.
        for (QAction *menu : frame.menuBar()->actions()) {
            menus << menu->text();
            for (QAction *item : menu->menu()->actions()) {
                items << item->text();
            }
        }
        QCOMPARE(menus, (QStringList{"E&xit", "&View", "&Help"}));
        QCOMPARE(items, (QStringList{"E&xit", "&Status Bar", "&History...", "&About Tidewell..."}));
        QCOMPARE(frame.ExitAction()->statusTip(), QStringLiteral("Quit the application"));

        // Help > About shows the about box modally.
        QAction *about = frame.menuBar()->actions().at(2)->menu()->actions().at(0);
        QString shown;
        // Queued before the action is triggered, because trigger() does not return while the modal
        // box is open; the timer fires inside the box's own event loop. If no box appears, shown
        // stays empty and the comparison below fails.
        QTimer::singleShot(0, [&] {
            if (QWidget *box = QApplication::activeModalWidget()) {
                shown = box->windowTitle();
                box->close();
            }
        });
        about->trigger();
        QCOMPARE(shown, QStringLiteral("Version information Tidewell"));

        // Found by object name; null when there is no such label, hence the check before its text
        // is read.
        auto *idle = frame.statusBar()->findChild<QLabel *>(QStringLiteral("IdleMessage"));
        QVERIFY(idle != nullptr);
        QCOMPARE(idle->text(), QStringLiteral("Ready"));
        QCOMPARE(frame.Indicator(0)->text(), QStringLiteral("CAP"));
        QCOMPARE(frame.Indicator(1)->text(), QStringLiteral("NUM"));
        QCOMPARE(frame.Indicator(2)->text(), QStringLiteral("SCRL"));

        // The action toggles: the first trigger hides the status bar, the second brings it back.
        frame.StatusBarAction()->trigger();
        QVERIFY(!frame.statusBar()->isVisible());
        frame.StatusBarAction()->trigger();
        QVERIFY(frame.statusBar()->isVisible());

        // The document is the settings file named on the command line.
        QCOMPARE(application.Document().GetPathName(), QFileInfo(folder.Path("Tidewell.ini")).absoluteFilePath());
        // The newest entry stands first in the list of recent files.
        QCOMPARE(application.RecentFiles().front(), application.Document().GetPathName());

        // A new document starts the wizard's first page again.
        application.OnFileNew();
        QCOMPARE(frame.View().Page(), 0);
        // The caption is built from the settings, so it has to survive the new document.
        QCOMPARE(frame.windowTitle(), QStringLiteral("QX12 - Service tool"));
        QVERIFY(frame.close());
    }

    // View > History opens the window on the history the settings name; a
    // history not yet begun is told there and not created by looking.
    void historyWindowOpensFromTheViewMenu()
    {
        guitest::TestFolder folder;
        testsupport::ScopedEnvironment environment;
        // With the variable gone, the path in the settings is what decides, whatever the
        // environment of the test run holds.
        environment.Set("TIDEWELL_HISTORY", std::nullopt);
        const QString history = folder.Path("lab/history.sqlite");
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"History", "Path", history.toStdString()}});
        app::CTidewellApp application({"Tidewell", folder.Path("Tidewell.ini").toStdString()}, folder.ProgramPath());
        QVERIFY(application.InitInstance());
        app::CMainFrame &frame = *application.MainFrame();
        // The window is made when the action is first triggered, not together with the main
        // window.
        QVERIFY(frame.History() == nullptr);
        frame.HistoryAction()->trigger();
        QVERIFY(frame.History() != nullptr);
        QVERIFY(frame.History()->isVisible());
        QCOMPARE(QString::fromStdString(frame.History()->HistoryPath()), history);
        QVERIFY(frame.History()->Message()->text().contains(QStringLiteral("does not exist")));
        // Not even the folder that would hold the history has been made.
        QVERIFY(!QFileInfo::exists(folder.Path("lab")));
        QVERIFY(frame.close());
    }

    void aboutBoxShowsTheProgramVersion()
    {
        app::CAboutDlg about(nullptr, TIDEWELL_PROGRAM_PATH);
        QCOMPARE(about.windowTitle(), QStringLiteral("Version information Tidewell"));
        // Compared from the end, so the words before the version number are left open.
        QVERIFY(about.Line1().endsWith(QStringLiteral(" Version 1.0.6.0")));
        QCOMPARE(about.Line2(), QStringLiteral("Kestrale Instruments (C) 2026 All rights reserved."));

        // Another program file (this test's own) carries no version block.
        app::CAboutDlg other(nullptr, QCoreApplication::applicationFilePath().toStdString());
        QCOMPARE(other.Line1(), QStringLiteral("Tidewell Version 1.0"));
        app::CAboutDlg missing(nullptr, "/nonexistent/Tidewell");
        QCOMPARE(missing.Line1(), QStringLiteral("Tidewell Version 1.0"));
    }

    // --version prints the about box's two lines; --help a usage text; any
    // other first argument is a settings file and goes on to the wizard.
    void informationOptionsAnswerLikeTheAboutBox()
    {
        // Calls the option handler as main would and hands back its status and what it wrote to
        // each stream. The words are taken by value because argv needs writable characters.
        const auto answer = [](std::vector<std::string> words, const std::string &program, std::string &out,
                               std::string &err) {
            std::vector<char *> argv;
            for (std::string &word : words) {
                // These pointers reach into the strings, so words must not change until the call
                // is over.
                argv.push_back(word.data());
            }
            // Temporary files stand in for the standard streams; closing them also deletes them.
            std::unique_ptr<std::FILE, int (*)(std::FILE *)> outFile(std::tmpfile(), &std::fclose);
            std::unique_ptr<std::FILE, int (*)(std::FILE *)> errFile(std::tmpfile(), &std::fclose);
            const std::optional<int> status = app::AnswerInformationOption(argv, program, outFile.get(), errFile.get());
            // Rewinds to the start, reads up to 4096 bytes and shortens the string to what was
            // there, so a stream that got nothing yields an empty text.
            const auto read = [](std::FILE *file) {
                std::string text(4096, '\0');
                std::rewind(file);
                text.resize(std::fread(text.data(), 1, text.size(), file));
                return text;
            };
            out = read(outFile.get());
            err = read(errFile.get());
            return status;
        };
        app::CAboutDlg about(nullptr, TIDEWELL_PROGRAM_PATH);
        std::string out;
        std::string err;
        // Both texts are replaced by each call, so nothing of an earlier answer carries over.
        QCOMPARE(answer({"Tidewell", "--version"}, TIDEWELL_PROGRAM_PATH, out, err), std::optional<int>(0));
        QCOMPARE(QString::fromStdString(out),
                 about.Line1() + QStringLiteral("\n") + about.Line2() + QStringLiteral("\n"));

        QCOMPARE(answer({"Tidewell", "--help"}, TIDEWELL_PROGRAM_PATH, out, err), std::optional<int>(0));
        QVERIFY(out.starts_with("Usage: Tidewell [SETTINGS.ini]\n"));
        QCOMPARE(answer({"Tidewell", "-h"}, TIDEWELL_PROGRAM_PATH, out, err), std::optional<int>(0));
        QVERIFY(out.starts_with("Usage: "));

        // A program file without a version block says so.
        const std::string self = QCoreApplication::applicationFilePath().toStdString();
        // The failure gives status 1, leaves the output empty and puts its message on the error
        // stream.
        QCOMPARE(answer({"Tidewell", "--version"}, self, out, err), std::optional<int>(1));
        QVERIFY(out.empty());
        QCOMPARE(err, "Tidewell: no version information in " + self + "\n");

        // No option at all, a settings file, a word that merely begins like an option, and an
        // option that is not the first argument: none of them is answered here.
        for (std::vector<std::string> words : {std::vector<std::string>{"Tidewell"},
                                               {"Tidewell", "my.ini"},
                                               {"Tidewell", "--versions"},
                                               {"Tidewell", "my.ini", "--help"}}) {
            // An empty status tells the caller to go on and start the wizard.
            QCOMPARE(answer(words, TIDEWELL_PROGRAM_PATH, out, err), std::optional<int>());
            QVERIFY(out.empty() && err.empty());
        }
    }

    void versionBlockReaderRefusesWhatIsNotAnElfFile()
    {
        guitest::TestFolder folder;
        // An empty file, the four magic bytes with nothing after them, and a file that is long
        // enough but has the wrong magic. The literal is split because E is a hex digit and would
        // otherwise be read as part of the \x7f escape.
        for (const QByteArray &contents : {QByteArray(),
                                           QByteArray("\x7f"
                                                      "ELF"),
                                           QByteArray(4096, '\xff')}) {
            QFile file(folder.Path("not-a-program"));
            // The three contents share one file name, so each pass has to cut off what the one
            // before it wrote.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(contents);
            // Closed first, so that the reader finds the bytes on disk.
            file.close();
            QVERIFY(!app::ReadVersionBlock(folder.Path("not-a-program").toStdString()).has_value());
        }
        // Two of the four lines count: "broken line" has no equals sign and "=x" has no name. The
        // split is at the first equals sign, so B keeps "two=2".
        const app::VersionBlock block = app::ParseVersionBlock("A=1\nbroken line\n=x\nB=two=2\n");
        QCOMPARE(block.size(), std::size_t{2});
        QCOMPARE(app::VersionValue(block, "B"), std::string("two=2"));
        // A name that is not in the block reads as an empty text.
        QCOMPARE(app::VersionValue(block, "C"), std::string());
    }

    // Each row pairs a style, which joins the buttons and the icon in one number, with the button
    // to press, the answer expected from it and the icon to be seen.
    void boxFromAnotherThreadIsShownOnTheUiThread_data()
    {
        QTest::addColumn<unsigned>("style");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("icon");
        // The casts give each value the exact type of its column, which Qt Test insists on.
        QTest::newRow("warning, OK") << unsigned(PF_MB_OK | PF_MB_ICONWARNING) << int(QMessageBox::Ok) << PF_IDOK
                                     << int(QMessageBox::Warning);
        QTest::newRow("question, Cancel") << unsigned(PF_MB_OKCANCEL | PF_MB_ICONQUESTION) << int(QMessageBox::Cancel)
                                          << PF_IDCANCEL << int(QMessageBox::Question);
        QTest::newRow("error, OK") << unsigned(PF_MB_OK | PF_MB_ICONERROR) << int(QMessageBox::Ok) << PF_IDOK
                                   << int(QMessageBox::Critical);
    }

    // A worker asks for a box, this thread shows it and presses the button, and the worker gets
    // the answer. The details are noted while the box is open and compared after it has closed.
    void boxFromAnotherThreadIsShownOnTheUiThread()
    {
        QFETCH(unsigned, style);
        QFETCH(int, button);
        QFETCH(int, answer);
        QFETCH(int, icon);
        app::InstallQtMessageBoxPresenter();
        QThread *ui_thread = QThread::currentThread();
        QThread *box_thread = nullptr;
        QString text;
        QString caption;
        int shown_icon = -1;
        QTimer poll;
        // Looks again every 10 ms, since the moment at which the worker's box appears is not
        // known. While there is none, the handler just returns.
        connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            box_thread = box->thread();
            text = box->text();
            caption = box->windowTitle();
            shown_icon = box->icon();
            // The click closes the box and so lets the worker's call return.
            box->button(static_cast<QMessageBox::StandardButton>(button))->click();
        });
        poll.start(10);

        // Both are written by the worker and read here, so they are atomic. The result is stored
        // before done is set, which makes it complete once done is seen.
        std::atomic<int> result{-1};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = pf_message_box("Flash write failed.", "romfeed", style);
            done = true;
        });
        // The worker waits until the box has been closed on this thread.
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, 10000));
        // Joined only after the wait above has run the event loop. A join straight away would
        // block the thread that has to show the box, and both threads would wait for each other.
        worker.join();
        // The presenter belongs to the whole process, so it is taken out again before the next
        // test.
        pf_set_presenter(nullptr, nullptr, nullptr, nullptr);
        QCOMPARE(box_thread, ui_thread);
        QCOMPARE(text, QStringLiteral("Flash write failed."));
        QCOMPARE(caption, QStringLiteral("romfeed"));
        QCOMPARE(shown_icon, icon);
        QCOMPARE(result.load(), answer);
    }

    // Follows one automatic update through the wizard without a single click, from the
    // identification to the window closing itself.
    void automaticModeRunsToTheEndAndCloses()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // Automatic mode names the files from the model: KX740.firm here.
        guitest::WriteBytes(folder.Path("KX740.firm"), guitest::SampleBytes(70000, 9));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});
        // Collects message boxes in place of the real ones; the check near the end wants none.
        guitest::ScopedPresenter presenter;
        app::CTidewellApp application({"Tidewell", folder.Path("Tidewell.ini").toStdString()}, folder.ProgramPath());
        QVERIFY(application.InitInstance());
        app::CMainFrame &frame = *application.MainFrame();
        wizard::CTidewellView &view = frame.View();
        // Start and Download are pressed by the wizard itself: the
        // identification runs on the worker, the update follows.
        QVERIFY(view.Identifying());
        // Page 2 is the transfer. Waiting with qWaitFor keeps the event loop running, which the
        // wizard needs in order to move on.
        QVERIFY(QTest::qWaitFor([&] { return view.Page() == 2; }, 20000));
        QVERIFY(view.UpdateRunning());
        // The frame hides itself when the run is over, and that is the sign of the end.
        QVERIFY(QTest::qWaitFor([&] { return !frame.isVisible(); }, 60000));
        // The view can still be asked after the window has closed: it stopped on the end page with
        // result 0 and has no connection open.
        QCOMPARE(view.Page(), 3);
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        QCOMPARE(view.Connection(), -1);
        QVERIFY(presenter.Boxes().empty());
        // A run that went well leaves the status it is given unchanged.
        QCOMPARE(application.ExitInstance(0), 0);
        // Nothing is written back in automatic mode.
        QCOMPARE(guitest::ReadSettingsValue(folder.Path("Tidewell.ini"), "SourceName", "FileName2"),
                 std::string("kx740.firm"));
    }

    // Automatic mode starts by itself with a single instrument. With two it must not pick one, so
    // the wizard stays on page 0 and opens no connection.
    void automaticModeWaitsWithTwoInstruments()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument one(folder.SimFolder(), QStringLiteral("KX7400112"));
        guitest::SimInstrument two(folder.SimFolder(), QStringLiteral("KX7400113"));
        QVERIFY(one.Started() && two.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});
        app::CTidewellApp application({"Tidewell", folder.Path("Tidewell.ini").toStdString()}, folder.ProgramPath());
        QVERIFY(application.InitInstance());
        QCOMPARE(application.MainFrame()->View().Page(), 0);
        QCOMPARE(application.MainFrame()->View().Connection(), -1);
        // Closing is accepted at once, since no update is running.
        QVERIFY(application.MainFrame()->close());
    }
};

// Creates a full QApplication, which the windows and message boxes in these tests need.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
