// The wizard's pages driven through the real view, frame and application
// classes against simulated instruments (real instrument-sim processes).
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

#include "app/application.h"
#include "app/main_frame.h"
#include "controls/dialog_units.h"
#include "controls/label.h"
#include "gui_fixture.h"
#include "history/history_file.h"
#include "history/run_reader.h"
#include "history/run_writer.h"
#include "history/time_text.h"
#include "link/meterio.h"
#include "platform/message_box.h"
#include "romfeed/romfeed.h"
#include "tests/support/database_lock.h"
#include "wizard/path_label.h"
#include "wizard/tidewell_view.h"

using guitest::SettingValue;
using wizard::CTidewellView;

namespace {

// What a label shows once it has been cleared: 256 spaces, not an empty string. Tests compare
// against it to show that a label carries no message.
const QString kBlank(256, QLatin1Char(' '));

// Owns the application and reaches the window through it. View and Frame dereference the main
// frame, so they may be called once InitInstance has succeeded, and the references they give end
// with the application when a test resets the wizard.
struct Wizard {
    std::unique_ptr<app::CTidewellApp> application;
    CTidewellView &View() const { return application->MainFrame()->View(); }
    app::CMainFrame &Frame() const { return *application->MainFrame(); }
    QString LabelText(int id) const { return View().Label(id)->text(); }
};

// Starts the program's classes as main() does, with the settings file given.
std::unique_ptr<Wizard> StartWizard(const guitest::TestFolder &folder, const QString &settingsPath)
{
    auto wizard = std::make_unique<Wizard>();
    // The settings path goes in as the first command-line argument. A null result means that
    // InitInstance refused to start; tests check for it before they ask for the view.
    wizard->application = std::make_unique<app::CTidewellApp>(
        std::vector<std::string>{"Tidewell", settingsPath.toStdString()}, folder.ProgramPath());
    if (!wizard->application->InitInstance()) {
        return nullptr;
    }
    return wizard;
}

// Clicks Start and waits until an identification it began has answered.
void ClickStart(CTidewellView &view)
{
    // The same button reads Start, Download or Exit, depending on the page, so one helper walks
    // the wizard forward. On the first page the wait covers the whole identification; on the later
    // pages no identification runs, so it returns while an update may still be going on, and the
    // tests wait for UpdateRunning themselves.
    QTest::mouseClick(view.StartButton(), Qt::LeftButton);
    QVERIFY(guitest::WaitFor([&] { return !view.Identifying(); }));
}

// The texts and bar positions label 1009 shows, each time it is painted.
class StageRecorder : public QObject {
public:
    explicit StageRecorder(CTidewellView &view) : m_view(view)
    {
        // Recording at each paint catches the short-lived stages that polling from the test could
        // miss. The view must outlive the recording, since the filter reads its label and bar.
        view.Label(wizard::IDC_LABEL_STATUS)->installEventFilter(this);
    }
    struct Stage {
        QString text;
        int position;
    };
    std::vector<Stage> stages;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            Stage now{m_view.Label(wizard::IDC_LABEL_STATUS)->text(), m_view.Progress()->value()};
            // The label may be painted repeatedly with nothing new, so a record is added just when
            // the text or the bar has changed. The position counts too: the write stage keeps its
            // text while the bar moves block by block.
            if (stages.empty() || stages.back().text != now.text || stages.back().position != now.position) {
                stages.push_back(now);
            }
        }
        // The base class does not consume the event, so the label still paints itself.
        return QObject::eventFilter(watched, event);
    }

private:
    CTidewellView &m_view;
};

// A run of serial cut off while writing, on an earlier boot of this
// computer, recorded in the wizard's default history file.
bool WriteInterruptedRun(const std::string &historyPath, const std::string &serial)
{
    if (history::PrepareHistory(historyPath).state != history::Preparation::State::Ready) {
        return false;
    }
    history::RunWriter writer;
    history::RunStart start;
    start.startedMs = history::NowMs();
    start.frontEnd = "command-line";
    start.host = history::HostName();
    start.process = history::ThisProcess();
    // The process recorded is this test itself, which is alive. The replaced boot id is what
    // places the run on an earlier boot, so that it reads as cut off and not as still running.
    start.process.bootId = "00000000-0000-0000-0000-000000000000";
    start.serial = serial;
    // The calls return something that converts to true on failure, hence the negations, and &&
    // stops at the first one that fails. The checkpoint says 43 %, as 32768 of 76000 bytes, in the
    // write stage of file 2, the firmware file. No end is recorded, which leaves the run
    // interrupted.
    return !writer.Open(historyPath) && !writer.Begin(start, {}) &&
           !writer.Save({"write", 2, 32768, 76000, 43, 0}, history::RunState::Writing);
}

}  // namespace

// Qt Test runs the private slots as tests: initTestCase once before the others, and a slot ending
// in _data to fill the rows of the slot it is named after. The tests keep their folder, simulators
// and wizard as locals, which go in reverse order of declaration; a simulator declared before the
// wizard therefore outlives its connection.
class TidewellViewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // One QApplication serves the whole run while tests open and close main windows. Without
        // this, closing the last window would ask the application to quit under the tests that
        // follow.
        QApplication::setQuitOnLastWindowClosed(false);
        // With Qt's own dialog, the file dialog is a widget that the test can find as the active
        // modal widget and operate; a native one would be out of its reach.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }

    void firstPageListsInstrumentsSorted()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument second(folder.SimFolder(), QStringLiteral("KX7400112"));
        guitest::SimInstrument first(folder.SimFolder(), QStringLiteral("AB0001"));
        // By character code "KX7400112" would come before "ka0001", because capitals precede small
        // letters. Without regard to case, a comes before x, which gives the order expected below.
        guitest::SimInstrument lower(folder.SimFolder(), QStringLiteral("ka0001"));
        QVERIFY(first.Started() && second.Started() && lower.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();

        QCOMPARE(view.Page(), 0);
        QCOMPARE(view.DeviceCount(), 3);
        QListWidget *list = view.InstrumentList();
        QCOMPARE(list->count(), 3);
        // Sorted without regard to case.
        QCOMPARE(list->item(0)->text(), QStringLiteral("AB0001"));
        QCOMPARE(list->item(1)->text(), QStringLiteral("ka0001"));
        QCOMPARE(list->item(2)->text(), QStringLiteral("KX7400112"));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(view.SelectedSerial(), QStringLiteral("AB0001"));

        controls::CLabel *title = view.Label(wizard::IDC_LABEL_TITLE);
        QCOMPARE(title->text(), QStringLiteral("Firmware Update Wizard."));
        QCOMPARE(title->TextColor(), QColor(0, 0, 255));
        QCOMPARE(title->FontDescription().weight(), QFont::Bold);
        QCOMPARE(title->FontHeight(), -16);
        controls::CLabel *guide = view.Label(wizard::IDC_LABEL_GUIDE);
        QCOMPARE(guide->text(), QStringLiteral("Confirm the code of USB is connected with the device. "));
        QVERIFY(guide->IsBlinking());
        QCOMPARE(guide->FontHeight(), -14);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS),
                 QStringLiteral("select the equipment that downloads the update file from a left list box, "
                                "and push \"Start\" button. "));
        QCOMPARE(view.Label(wizard::IDC_LABEL_STATUS)->FontHeight(), -12);
        for (int id : {1003, 1004, 1005, 1006, 1007}) {
            QCOMPARE(wizard->LabelText(id), kBlank);
        }
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Start"));
        QVERIFY(view.StartButton()->isEnabled());
        QVERIFY(!view.BackButton()->isEnabled());
        for (int entry : {1, 2}) {
            QVERIFY(!view.CheckBox(entry)->isVisible());
            QVERIFY(!view.BrowseButton(entry)->isVisible());
            QVERIFY(!view.FileText(entry)->isVisible());
        }
        QCOMPARE(view.CheckBox(1)->text(), QStringLiteral("boot file name"));
        QCOMPARE(view.CheckBox(2)->text(), QStringLiteral("firm file name"));
        QCOMPARE(wizard->Frame().windowTitle(), QStringLiteral("KX740 - Firmware Update tool"));

        // Dialog units through the form font, as the template places them.
        const controls::DialogBaseUnits units = controls::BaseUnitsOf(view.font());
        // The expected rectangles are computed from the form's font, so the comparison holds on a
        // machine with other fonts or another scaling.
        QCOMPARE(list->geometry(), controls::MapDialogRect(units, 7, 7, 62, 185));
        QCOMPARE(view.StartButton()->geometry(), controls::MapDialogRect(units, 255, 174, 48, 18));
        QCOMPARE(view.size(), controls::MapDialogRect(units, 0, 0, 320, 200).size());
    }

    void startWithoutInstrumentShowsCannotConnect()
    {
        guitest::TestFolder folder;
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        QCOMPARE(view.InstrumentList()->count(), 0);
        QVERIFY(view.SelectedSerial().isEmpty());

        // With no instrument selected, the click ends on the same page, with -1 as the connection,
        // the button still reading Start for another try, and the manufacturer line blank.
        ClickStart(view);
        QCOMPARE(view.Page(), 0);
        QCOMPARE(view.Connection(), -1);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS),
                 QStringLiteral("Please it is not possible to connect, and confirm whether to connect the cable. "));
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_MAKER), kBlank);
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Start"));
    }

    void failedIdentificationShowsItsText_data()
    {
        // Each row gives the simulator's options and the one label that must carry the message.
        // The status query comes before the identity query: its failures show in 1009, those of
        // the identity query in 1003.
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<int>("label");
        QTest::addColumn<QString>("text");
        QTest::newRow("not in update mode")
            << QStringList{"--normal-mode"} << 1009 << "The equipment is not an update mode. ";
        QTest::newRow("status reply lost") << QStringList{"--break-at", "STATUS:ERROR?"} << 1009
                                           << "Data cannot receive, and confirm whether to connect the cable.";
        QTest::newRow("identity reply lost") << QStringList{"--break-at", "*IDN?"} << 1003
                                             << "Data cannot receive, and confirm whether to connect the cable.";
        // The instrument hangs up once it has answered the status query.
        QTest::newRow("identity query not sent") << QStringList{"--hangup-after", "STATUS:ERROR?"} << 1003
                                                 << "Data cannot send, and confirm whether to connect the cable.";
    }

    void failedIdentificationShowsItsText()
    {
        QFETCH(QStringList, simOptions);
        QFETCH(int, label);
        QFETCH(QString, text);
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"), simOptions);
        QVERIFY(sim.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();

        ClickStart(view);
        QCOMPARE(view.Page(), 0);
        QCOMPARE(view.Connection(), -1);
        QCOMPARE(wizard->LabelText(label), text);
        // The message must stand alone: the other labels are blank, and where it goes to 1003 the
        // first page's hint in 1009 has to be gone.
        for (int blank : {1003, 1004, 1005, 1006, 1007, 1009}) {
            if (blank != label) {
                QCOMPARE(wizard->LabelText(blank), kBlank);
            }
        }
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Start"));
        QVERIFY(!view.BackButton()->isEnabled());
        // The failed identification must also hang up, exactly once. The simulator is a process of
        // its own, so its record of the close can come a little later and is waited for.
        QVERIFY(guitest::WaitFor([&] { return sim.ReceivedCommands().filter("closed").size() == 1; }));
    }

    void identificationKeepsTheWindowResponsive()
    {
        // A slow instrument: the identification runs on the worker while the
        // window goes on handling events and shows that it is busy.
        guitest::TestFolder folder;
        // The delayed reply has to outlast the checks up to the timer below; with a quick one,
        // Identifying could already be over when it is asked.
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--reply-delay"), QStringLiteral("300")});
        QVERIFY(sim.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();

        // ClickStart would wait for the end of the identification, so the button is clicked
        // directly to look at the view in between.
        QTest::mouseClick(view.StartButton(), Qt::LeftButton);
        QVERIFY(view.Identifying());
        QVERIFY(!view.StartButton()->isEnabled());
        QVERIFY(!view.InstrumentList()->isEnabled());
        QCOMPARE(view.cursor().shape(), Qt::BusyCursor);
        QCOMPARE(view.Page(), 0);
        // A second click while busy changes nothing.
        view.OnStart();
        bool ticked = false;
        // The timer fires through the event loop, so a tick while Identifying still holds proves
        // that the window's thread is not blocked by the wait for the instrument.
        QTimer::singleShot(10, [&] { ticked = true; });
        QVERIFY(guitest::WaitFor([&] { return ticked; }));
        QVERIFY(view.Identifying());

        QVERIFY(guitest::WaitFor([&] { return !view.Identifying(); }));
        QCOMPARE(view.Page(), 1);
        QVERIFY(view.InstrumentList()->isEnabled());
        QVERIFY(view.cursor().shape() != Qt::BusyCursor);
        QCOMPARE(wizard->LabelText(1004), QStringLiteral("Model: KX740"));
        QCOMPARE(sim.ReceivedCommands().filter(QStringLiteral("recv *IDN?")).size(), 1);
    }

    void startWithoutArgumentWritesTheDefaultSettings()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        const QString ini = folder.Path("Tidewell.ini");
        QVERIFY(!QFile::exists(ini));
        // Built here and not with StartWizard, which passes a settings path: with the program name
        // alone, the settings file is Tidewell.ini in the program's folder, and it is created when
        // missing.
        app::CTidewellApp application({"Tidewell"}, folder.ProgramPath());
        QVERIFY(application.InitInstance());
        CTidewellView &view = application.MainFrame()->View();
        // The program's own settings file, written with the defaults beside it.
        QCOMPARE(QString::fromStdString(view.Settings().m_strSettingsPath), ini);
        QCOMPARE(guitest::ReadSettingsValue(ini, "Version", "Maker"), std::string("KESTRALE"));
        QCOMPARE(guitest::ReadSettingsValue(ini, "CheckData", "check2"), std::string("1"));
        QCOMPARE(view.Page(), 0);
        QCOMPARE(application.MainFrame()->windowTitle(), QStringLiteral("KX740 - Firmware Update tool"));

        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        // The defaults select the firmware file alone: check2 is 1, and the boot file has to be
        // ticked by the user or through check1.
        QVERIFY(!view.CheckBox(1)->isChecked());
        QVERIFY(view.CheckBox(2)->isChecked());
        QCOMPARE(view.FileText(2)->Text(), QStringLiteral("kx740.firm"));
    }

    void wideEndTextShowsWhole()
    {
        // 100 euro signs: 300 bytes, 100 UTF-16 units; all of them show.
        QString euros;
        for (int i = 0; i < 100; ++i) {
            euros += QChar(0x20AC);
        }
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(4096, 8));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"EndLabel", "Success", euros.toStdString()}});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        // Catches the message boxes for the rest of the test, so that none waits for a user. With
        // no answer queued, the confirmation lets the update go ahead.
        guitest::ScopedPresenter presenter;
        // The first click connects and identifies, the second starts the download.
        ClickStart(view);
        ClickStart(view);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), euros);
    }

    void unattendedAutomaticRunStartsWhenItsInstrumentIsPluggedIn()
    {
        guitest::TestFolder folder;
        guitest::WriteBytes(folder.Path("KX740.firm"), guitest::SampleBytes(4096, 15));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});
        // Both variables must be set before the start, and are removed right after it, ahead of
        // the first check that could leave the test. Otherwise a failure here would turn the tests
        // that follow into unattended runs.
        qputenv("TIDEWELL_UNATTENDED", "1");
        qputenv("TIDEWELL_UNATTENDED_WAIT", "60");
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        qunsetenv("TIDEWELL_UNATTENDED");
        qunsetenv("TIDEWELL_UNATTENDED_WAIT");
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        // No instrument is there yet, so the start returns with the first page up and nothing
        // running.
        QCOMPARE(view.Page(), 0);
        QVERIFY(!view.UpdateRunning());

        // The one instrument comes: the run goes on by itself, to the end.
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // In the interactive tests page 3 takes a click on Exit; here nothing is clicked, so
        // reaching it shows that the run has gone through connecting, downloading and leaving by
        // itself.
        QVERIFY(guitest::WaitFor([&] { return view.Page() == 3; }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        QCOMPARE(view.ExitStatus(), 0);
    }

    void identityPageTellsOfAnInterruptedLastUpdate()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(4096, 21));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        // The settings name no history path, so the wizard uses its default one, which the test
        // folder places here.
        const std::string historyPath = folder.Path("state/tidewell/history.sqlite").toStdString();
        QVERIFY(WriteInterruptedRun(historyPath, "KX7400112"));
        // Opens the history afresh on each call, so the second call sees what the wizard has
        // recorded since. A failed open, a failed read and an instrument without a record all give
        // nullopt.
        const auto lastRun = [&]() -> std::optional<history::RunRow> {
            history::RunReader reader;
            std::optional<history::InstrumentRecord> record;
            const bool read = !reader.Open(historyPath) && !reader.Instrument("KX7400112", record);
            return read && record ? std::optional(record->last) : std::nullopt;
        };
        const auto cutOff = lastRun();
        QVERIFY(cutOff);
        // The time in the message is built from the checkpoint as stored, not from the clock, so
        // the comparison holds when the minute turns during the test.
        const QString told = QStringLiteral("the last update of KX7400112 was interrupted during the firmware file "
                                            "at 43 % on %1; update it again")
                                 .arg(QString::fromStdString(history::MinuteText(cutOff->checkpoint.atMs)));

        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), told);
        QCOMPARE(view.Label(wizard::IDC_LABEL_STATUS)->TextColor(), QColor(255, 0, 0));

        // Updated again through the wizard: its run is recorded whole.
        guitest::ScopedPresenter presenter;
        ClickStart(view);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        const auto updated = lastRun();
        // The new run must replace the interrupted one as the instrument's last: it has an end,
        // the wizard as its front end, the success text as its message and a checkpoint that
        // counts the whole 4096-byte file.
        QVERIFY(updated && updated->end);
        QCOMPARE(updated->start.frontEnd, std::string("wizard"));
        QCOMPARE(updated->end->outcome, std::string("success"));
        QCOMPARE(updated->end->message, view.Settings().m_strSuccessText);
        QCOMPARE(updated->checkpoint.written, std::uint64_t{4096});
        QVERIFY(!updated->interrupted);
    }

    void interruptedWarningShowsWhole_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("usual serial number") << QStringLiteral("KX7400112");
        // As long as a serial number may be (MIO_SERIAL_MAX): one word that no line may break.
        QTest::newRow("longest serial number") << QStringLiteral("KX7400112A0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E6F7A8B");
    }

    void interruptedWarningShowsWhole()
    {
        QFETCH(QString, serial);
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), serial);
        QVERIFY(sim.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        QVERIFY(WriteInterruptedRun(folder.Path("state/tidewell/history.sqlite").toStdString(), serial.toStdString()));
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        controls::CLabel *status = view.Label(wizard::IDC_LABEL_STATUS);
        // Taken before the warning appears, which may move, enlarge or restyle the label; the end
        // of the test compares with it.
        const QRect templateBox = status->geometry();
        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        const QString told = status->text();
        QVERIFY2(told.startsWith(QStringLiteral("the last update of ") + serial + QStringLiteral(" was interrupted")),
                 qPrintable(told));
        QVERIFY(told.endsWith(QStringLiteral("; update it again")));

        // The whole text, wrapped as the label draws it, lies inside the
        // label, and the label inside the form, over none of the identity
        // lines below it.
        QVERIFY(status->isVisible());
        const QRect inside = status->contentsRect();
        // The text is laid out with the label's font, width and alignment. Where a word is wider
        // than the label, the resulting rectangle sticks out of it, which is how an unbreakable
        // serial number would show up as not fitting.
        const QRect needed =
            status->fontMetrics().boundingRect(inside, static_cast<int>(status->alignment()) | Qt::TextWordWrap, told);
        QVERIFY2(inside.contains(needed), qPrintable(QStringLiteral("text %1x%2 in a label of %3x%4")
                                                         .arg(needed.width())
                                                         .arg(needed.height())
                                                         .arg(inside.width())
                                                         .arg(inside.height())));
        // The label's own idea of the height it needs must agree with the measurement above.
        QVERIFY(status->heightForWidth(status->width()) <= status->height());
        QVERIFY(view.rect().contains(status->geometry()));
        for (int id :
             {wizard::IDC_LABEL_MAKER, wizard::IDC_LABEL_MODEL, wizard::IDC_LABEL_SERIAL, wizard::IDC_LABEL_VERSION}) {
            QVERIFY(!status->geometry().intersects(view.Label(id)->geometry()));
            QVERIFY(!view.Label(id)->text().trimmed().isEmpty());
        }
        // Sets a lower limit, since the text could otherwise be made to fit by shrinking it until
        // no one can read it.
        QVERIFY(QFontInfo(status->font()).pixelSize() >= 8);
        QCOMPARE(status->TextColor(), QColor(255, 0, 0));

        // Back on the first page, the label is as the template made it.
        QTest::mouseClick(view.BackButton(), Qt::LeftButton);
        QCOMPARE(view.Page(), 0);
        QCOMPARE(status->geometry(), templateBox);
        QCOMPARE(status->FontHeight(), -12);
        QCOMPARE(status->TextColor(), QColor(0, 0, 0));
    }

    void identityPageAndBackClosesTheConnection()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--boot-version"), QStringLiteral("2.10")});
        QVERIFY(sim.Started());
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();

        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        // The connection opened for the identification stays open on this page, for the download
        // to use.
        QVERIFY(view.Connection() != -1);
        QCOMPARE(wizard->LabelText(1003), QStringLiteral("Manufacturer: KESTRALE"));
        QCOMPARE(wizard->LabelText(1004), QStringLiteral("Model: KX740"));
        QCOMPARE(wizard->LabelText(1005), QStringLiteral("Serial No.: KX7400112"));
        QCOMPARE(wizard->LabelText(1006), QStringLiteral("bootloader version : 2.10"));
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE), QStringLiteral("The file is selected."));
        QVERIFY(!view.Label(wizard::IDC_LABEL_GUIDE)->IsBlinking());
        QCOMPARE(view.Label(wizard::IDC_LABEL_GUIDE)->TextColor(), QColor(0, 0, 0));
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Download"));
        QVERIFY(view.StartButton()->isEnabled());
        QVERIFY(view.BackButton()->isEnabled());
        QVERIFY(view.CheckBox(1)->isVisible() && view.FileText(2)->isVisible());
        QVERIFY(!view.CheckBox(1)->isChecked());
        QVERIFY(view.CheckBox(2)->isChecked());
        QCOMPARE(view.FileText(1)->Text(), QStringLiteral("bootKx740.bin"));
        QCOMPARE(view.FileText(2)->Text(), QStringLiteral("kx740.firm"));

        QTest::mouseClick(view.BackButton(), Qt::LeftButton);
        QCOMPARE(view.Page(), 0);
        // Back closes the connection at once on this side; the simulator's record of it arrives in
        // its own time. Exactly one close is expected, so the filter must not find a second.
        QCOMPARE(view.Connection(), -1);
        QVERIFY(guitest::WaitFor([&] { return sim.ReceivedCommands().filter("closed").size() == 1; }));
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Start"));
        QVERIFY(!view.BackButton()->isEnabled());
        QVERIFY(!view.CheckBox(1)->isVisible());
        QCOMPARE(view.InstrumentList()->count(), 1);
        QCOMPARE(wizard->LabelText(1003), kBlank);

        // Start connects anew.
        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        QVERIFY(view.Connection() != -1);

        // A new document (Ctrl+N) shows the first page, and the pages count from it.
        wizard->application->OnFileNew();
        QCOMPARE(view.Page(), 0);
        QCOMPARE(view.Connection(), -1);
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Start"));
        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        QVERIFY(view.Connection() != -1);
    }

    void downloadAsksForConfirmation()
    {
        guitest::TestFolder folder;
        // A slow link keeps the transfer page up long enough to look at it.
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--rate"), QStringLiteral("400K")});
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(256 * 1024, 7));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;

        // No confirmation before connecting in interactive mode.
        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        QVERIFY(presenter.Boxes().empty());

        // Cancel must leave the page, the open connection and the Download button as they were, so
        // that the next click can ask again and get the OK queued further down.
        presenter.QueueAnswer(PF_IDCANCEL);
        ClickStart(view);
        QCOMPARE(presenter.Boxes().size(), std::size_t{1});
        const guitest::ShownBox box = presenter.Boxes().front();
        QCOMPARE(QString::fromStdString(box.text),
                 QStringLiteral("Do you really update it? Please push \"OK\" when you keep operating it. "));
        QCOMPARE(QString::fromStdString(box.caption), QStringLiteral("Update confirmation dialog"));
        // The low four bits of the style hold the set of buttons; isolating them keeps an icon or
        // default-button flag from disturbing the comparison.
        QCOMPARE(box.style & 0x0Fu, PF_MB_OKCANCEL);
        QCOMPARE(view.Page(), 1);
        QVERIFY(!view.UpdateRunning());
        QVERIFY(view.Connection() != -1);
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Download"));

        presenter.QueueAnswer(PF_IDOK);
        // Returns right after the update has begun, because no identification is running. The
        // checks that follow need the transfer to be still going on, which the slow link sees to.
        ClickStart(view);
        QCOMPARE(view.Page(), 2);
        QVERIFY(view.UpdateRunning());
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE),
                 QStringLiteral("Never drop the power supply, and never pull out the cable. "));
        QVERIFY(view.Label(wizard::IDC_LABEL_GUIDE)->IsBlinking());
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), QStringLiteral("The firmware update was begun. "));
        for (QWidget *control :
             std::initializer_list<QWidget *>{view.StartButton(), view.BackButton(), view.BrowseButton(1),
                                              view.BrowseButton(2), view.CheckBox(1), view.CheckBox(2)}) {
            QVERIFY(!control->isEnabled());
        }
        QVERIFY(view.CheckBox(1)->isVisible());
        QVERIFY(view.TransferTimerRunning());
        QCOMPARE(view.Progress()->maximum(), 600);
        // Exit and Close are refused while the instrument is written.
        QVERIFY(!view.OnUpdateExitCommand());
        QVERIFY(!wizard->Frame().CloseCommandEnabled());
        QVERIFY(!wizard->Frame().ExitAction()->isEnabled());
        // close() returns false when the window refuses the event, so the frame has to be still
        // visible and say why in the status bar.
        QVERIFY(!wizard->Frame().close());
        QVERIFY(wizard->Frame().isVisible());
        QVERIFY(wizard->Frame().statusBar()->currentMessage().contains(QStringLiteral("update is running")));
        // A new document would show the first page and close the connection in use.
        wizard->application->OnFileNew();
        QCOMPARE(view.Page(), 2);
        QVERIFY(view.Connection() != -1);

        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        QVERIFY(view.OnUpdateExitCommand());
        QVERIFY(wizard->Frame().CloseCommandEnabled());
        QVERIFY(!view.TransferTimerRunning());
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Exit"));

        // Exit ends the program: the connection closes and the window with it.
        ClickStart(view);
        QCOMPARE(view.Page(), 3);
        QCOMPARE(view.Connection(), -1);
        QVERIFY(!wizard->Frame().isVisible());
    }

    void fullUpdateOfBothFiles()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        const std::vector<std::uint8_t> boot = guitest::SampleBytes(8192, 1);
        const std::vector<std::uint8_t> firmware = guitest::SampleBytes(200000, 2);
        guitest::WriteBootImage(folder.Path("boot.bin"), boot);
        guitest::WriteBytes(folder.Path("main.firm"), firmware);
        // check1 has to be set because the boot file is not selected by default; check2 needs no
        // entry.
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                                   {{"SourceName", "FileName1", folder.Path("boot.bin").toStdString()},
                                    {"SourceName", "FileName2", folder.Path("main.firm").toStdString()},
                                    {"CheckData", "check1", "1"}});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;

        ClickStart(view);
        QCOMPARE(view.Page(), 1);
        QVERIFY(view.CheckBox(1)->isChecked() && view.CheckBox(2)->isChecked());
        // Attached once page 1 is up, so the texts of the first page and of the identification are
        // not recorded.
        StageRecorder recorder(view);
        ClickStart(view);
        QCOMPARE(view.Page(), 2);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        QCOMPARE(presenter.Boxes().size(), std::size_t{1});  // the confirmation only

        // Each stage text once per file, boot file first; with two files every
        // value counts half: prepare, read and verify 50 -> 25, read-back
        // 120 -> 60, each write block 300 / blocks -> half of that.
        const QStringList stages{QStringLiteral("The data transfer is begun. "), QStringLiteral("File reading. "),
                                 QStringLiteral("Transmitting (write). "), QStringLiteral("Transmitting (read). "),
                                 QStringLiteral("Verify beginning. ")};
        QStringList expected;
        for (const QString &prefix : {QStringLiteral("[boot]:"), QStringLiteral("[firm]:")}) {
            for (const QString &stage : stages) {
                expected << prefix + stage;
            }
        }
        // A stage's text is painted before the bar moves, so each record holds
        // the position reached by the messages before it; the last advance is
        // what the bar had reached when the update ended.
        std::vector<StageRecorder::Stage> messages;
        for (const StageRecorder::Stage &stage : recorder.stages) {
            // Keeps the stage texts, which start with [boot] or [firm], and leaves out the opening
            // and closing texts of the transfer.
            if (stage.text.startsWith(QLatin1Char('['))) {
                messages.push_back(stage);
            }
        }
        QVERIFY(!messages.empty());
        QStringList seen;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const StageRecorder::Stage &stage = messages[i];
            // Write blocks repeat the stage's text with a new position, so neighbours with the
            // same text count once here. For the firmware file, four records of the write stage
            // become one entry of seen.
            if (seen.isEmpty() || seen.back() != stage.text) {
                seen << stage.text;
            }
            // The advance belonging to a record is the distance to the next record's position. The
            // last has no next one and is measured against ProgressPos, which keeps the sum of the
            // advances, while the bar itself has been filled to 600 by then.
            const int next = i + 1 < messages.size() ? messages[i + 1].position : view.ProgressPos();
            const int step = next - stage.position;
            const bool boot_file = stage.text.startsWith(QStringLiteral("[boot]"));
            if (stage.text.endsWith(QStringLiteral("(write). "))) {
                // The 8192-byte boot file fits into one block of 64 KiB, so its one step is 300 /
                // 2 = 150. The 200000-byte firmware takes four blocks, 300 / 4 = 75 each, and
                // integer halving makes 37 of that.
                QCOMPARE(step, boot_file ? 150 : (300 / 4) / 2);  // 1 block of 64 KiB; 4 blocks
            } else if (stage.text.endsWith(QStringLiteral("(read). "))) {
                QCOMPARE(step, 60);
            } else {
                QCOMPARE(step, 25);
            }
        }
        QCOMPARE(seen, expected);
        QCOMPARE(messages.front().position, 0);
        // The boot file adds 25 + 25 + 150 + 60 + 25 = 285 and the firmware file 25 + 25 + 148 +
        // 60 + 25 = 283, in all 568. The shares and the rounding leave the sum below 600, so the
        // end page fills the bar itself, as checked next.
        QCOMPARE(view.ProgressPos(), 25 + 25 + 150 + 60 + 25 + 25 + 25 + 4 * 37 + 60 + 25);

        // The end page.
        QCOMPARE(view.Progress()->value(), 600);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE), QStringLiteral("Normal termination."));
        QCOMPARE(view.Label(wizard::IDC_LABEL_GUIDE)->TextColor(), QColor(0, 0, 0));
        QVERIFY(!view.Label(wizard::IDC_LABEL_GUIDE)->IsBlinking());
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), QStringLiteral("Update has completed successfully."));
        QCOMPARE(view.Label(wizard::IDC_LABEL_STATUS)->TextColor(), QColor(0, 0, 0));
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Exit"));
        QVERIFY(view.StartButton()->isEnabled());
        QVERIFY(!view.BackButton()->isEnabled());
        QVERIFY(!view.CheckBox(1)->isEnabled() && view.CheckBox(1)->isVisible());
        QVERIFY(view.Connection() != -1);  // open until Exit
        QVERIFY(sim.ReceivedCommands().filter(":REBOOT").isEmpty());

        // What the instrument holds: the boot image at 0, the firmware at the flash address.
        wizard.reset();
        sim.Stop();
        const QByteArray contents = sim.Flash();
        // The size is checked first so that left and mid below return full-length arrays; mid
        // starts at 0xC0000, where the firmware file is written, and left covers the boot file at
        // 0.
        QVERIFY(contents.size() >= 0xC0000 + static_cast<qsizetype>(firmware.size()));
        QCOMPARE(contents.left(static_cast<qsizetype>(boot.size())),
                 QByteArray(reinterpret_cast<const char *>(boot.data()), static_cast<qsizetype>(boot.size())));
        QCOMPARE(contents.mid(0xC0000, static_cast<qsizetype>(firmware.size())),
                 QByteArray(reinterpret_cast<const char *>(firmware.data()), static_cast<qsizetype>(firmware.size())));
    }

    void failingUpdateShowsTheResultInRed()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--corrupt-readback"), QStringLiteral("100")});
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(4096, 3));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        QFile ini(folder.Path("Tidewell.ini"));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        // Kept byte for byte to show at the end that a failed update leaves the settings file
        // alone; chosenFileAndChecksAreWrittenBack covers the writing back after a successful one.
        const QByteArray settings_before = ini.readAll();
        ini.close();
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;

        ClickStart(view);
        ClickStart(view);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QVERIFY(view.LastResult().has_value());
        // The code depends on the library, so the test asks for a negative one and then looks for
        // the same number in the end page's text.
        const std::int32_t result = *view.LastResult();
        QVERIFY(result < 0);

        // The library told why in its own box, then the end page shows the code.
        const std::vector<guitest::ShownBox> boxes = presenter.Boxes();
        // Box 0 is the confirmation and box 1 the library's message. The mask 0xF0 picks the icon
        // bits from the style, as 0x0F picks the buttons.
        QCOMPARE(boxes.size(), std::size_t{2});
        QCOMPARE(QString::fromStdString(boxes[1].caption), QStringLiteral("romfeed"));
        QCOMPARE(boxes[1].style & 0xF0u, PF_MB_ICONWARNING);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE), QStringLiteral("Abnormal termination."));
        QCOMPARE(view.Label(wizard::IDC_LABEL_GUIDE)->TextColor(), QColor(255, 0, 0));
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), QStringLiteral("Update has failed. (%1)").arg(result));
        QCOMPARE(view.Label(wizard::IDC_LABEL_STATUS)->TextColor(), QColor(255, 0, 0));
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Exit"));
        QVERIFY(view.StartButton()->isEnabled());
        QCOMPARE(view.Progress()->value(), 600);
        QVERIFY(sim.ReceivedCommands().filter(":REBOOT").isEmpty());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QCOMPARE(ini.readAll(), settings_before);  // nothing written back
    }

    // A required history that stops recording while the boot file is
    // written: the boot file runs to its end, the firmware file is not
    // begun, and the end page says what the instrument got, as the history
    // does once it can be written again.
    void historyFailingBetweenTwoFilesEndsWithWhatWasWritten()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--rate"), QStringLiteral("4K")});
        QVERIFY(sim.Started());
        const std::vector<std::uint8_t> boot = guitest::SampleBytes(8192, 5);
        guitest::WriteBootImage(folder.Path("boot.bin"), boot);
        guitest::WriteBytes(folder.Path("main.firm"), guitest::SampleBytes(4096, 6));
        const std::string historyPath = folder.Path("history.sqlite").toStdString();
        // A write size of 1024 cuts the 8192-byte boot file into eight blocks, and the slow link
        // stretches them, so that the lock below can be taken while blocks are still to come.
        // Require keeps the update from beginning a file that the history cannot record.
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                                   {{"SourceName", "FileName1", folder.Path("boot.bin").toStdString()},
                                    {"SourceName", "FileName2", folder.Path("main.firm").toStdString()},
                                    {"CheckData", "check1", "1"},
                                    {"FirmwareFlashWrite", "writesize", "1024"},
                                    {"History", "Path", historyPath},
                                    {"History", "Require", "1"}});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;
        ClickStart(view);
        ClickStart(view);
        QCOMPARE(view.Page(), 2);

        // Another program takes the history once the first of eight blocks
        // is written, and lets go once the boot file is being verified: the
        // blocks' records wait out the busy time-out in between.
        const auto status = [&] { return wizard->LabelText(wizard::IDC_LABEL_STATUS); };
        QVERIFY(guitest::WaitFor([&] { return status() == QStringLiteral("[boot]:Transmitting (write). "); }, 60000));
        // The optional holds the lock so that reset can release it at a chosen moment. It must be
        // free again before the update ends, because the outcome read back below still has to be
        // recorded.
        std::optional<testsupport::DatabaseLock> lock(historyPath);
        QVERIFY(guitest::WaitFor([&] { return status() == QStringLiteral("[boot]:Verify beginning. "); }, 60000));
        lock.reset();
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));

        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE), QStringLiteral("Abnormal termination."));
        QCOMPARE(view.Label(wizard::IDC_LABEL_GUIDE)->TextColor(), QColor(255, 0, 0));
        // No result code follows in brackets here, unlike after a failed transfer: the boot file
        // itself went through, and the line below says what is missing.
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), QStringLiteral("Update has failed."));
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_MAKER),
                 QStringLiteral("the boot file was written and verified; the firmware file was not written (the "
                                "update history cannot record it); update it again"));
        QCOMPARE(view.StartButton()->text(), QStringLiteral("Exit"));
        QVERIFY(view.StartButton()->isEnabled());

        history::RunReader reader;
        std::optional<history::InstrumentRecord> record;
        // The history must tell the same as the end page: the run has an end, counts as partly
        // written, and the instrument is marked as needing another update.
        QVERIFY(!reader.Open(historyPath) && !reader.Instrument("KX7400112", record) && record);
        QVERIFY(record->last.end);
        QCOMPARE(record->last.end->outcome, std::string("partly-written"));
        QVERIFY(record->UpdateAgain());
        reader.Close();

        wizard.reset();
        sim.Stop();
        const QByteArray contents = sim.Flash();
        QCOMPARE(contents.left(static_cast<qsizetype>(boot.size())),
                 QByteArray(reinterpret_cast<const char *>(boot.data()), static_cast<qsizetype>(boot.size())));
        // Reading 0xFF, as erased flash does, shows that nothing of the firmware file was written
        // at its address.
        QCOMPARE(contents.mid(0xC0000, 16), QByteArray(16, '\xFF'));
    }

    void rebootIsSentOnceWhenAsked()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(4096, 4));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"DownLoadMode", "ResetMode", "1"}});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;

        ClickStart(view);
        ClickStart(view);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));
        // The simulator records the command in its own time, so the first wait is for at least one
        // reboot; the exact count follows. The three REBOOT words are one command line and count
        // once.
        QVERIFY(guitest::WaitFor([&] { return sim.ReceivedCommands().filter(":REBOOT").size() >= 1; }));
        QCOMPARE(sim.ReceivedCommands().filter(QStringLiteral("recv :REBOOT:REBOOT:REBOOT")).size(), 1);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_GUIDE), QStringLiteral("Normal termination."));
    }

    void chosenFileAndChecksAreWrittenBack()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        QDir().mkpath(folder.Path("images"));
        const QString chosen = folder.Path("images/chosen-boot.bin");
        guitest::WriteBootImage(chosen, guitest::SampleBytes(1024, 5));
        guitest::WriteBytes(folder.Path("kx740.firm"), guitest::SampleBytes(2048, 6));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        guitest::ScopedPresenter presenter;
        ClickStart(view);
        QCOMPARE(view.Page(), 1);

        // Clearing both boxes disables Download; checking one enables it again.
        QTest::mouseClick(view.CheckBox(2), Qt::LeftButton);
        // The mask has bit 0 for the boot file and bit 1 for the firmware file. It starts as 2,
        // drops to 0 when box 2 is cleared, returns to 2, and becomes 3 once box 1 is ticked
        // further down.
        QCOMPARE(view.Settings().m_nSelectMask, 0);
        QVERIFY(!view.StartButton()->isEnabled());
        QTest::mouseClick(view.CheckBox(2), Qt::LeftButton);
        QCOMPARE(view.Settings().m_nSelectMask, 2);
        QVERIFY(view.StartButton()->isEnabled());

        // The file dialog: the entry's two filters, the current name, existing files only.
        QStringList filters;
        QString initial;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        // Queued before the click, because the click does not return until the modal dialog is
        // closed. The timer fires inside the dialog's own event loop, where it reads the dialog's
        // settings, picks the file and accepts.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            filters = dialog->nameFilters();
            mode = dialog->fileMode();
            const QStringList selected = dialog->selectedFiles();
            initial = selected.isEmpty() ? QString{} : QFileInfo(selected.front()).fileName();
            dialog->selectFile(chosen);
            // QFileDialog declares accept as protected, while QDialog has it public, so the call
            // goes through the base class.
            static_cast<QDialog *>(dialog)->accept();
        });
        QTest::mouseClick(view.BrowseButton(1), Qt::LeftButton);
        // The extra parentheses keep the macro from splitting its argument at the comma between
        // the braces.
        QCOMPARE(filters, (QStringList{QStringLiteral("bin Files (*.bin)"), QStringLiteral("All Files (*)")}));
        QCOMPARE(initial, QStringLiteral("bootKx740.bin"));
        QCOMPARE(mode, QFileDialog::ExistingFile);
        QCOMPARE(view.FileText(1)->Text(), chosen);
        QVERIFY(!view.CheckBox(1)->isChecked());  // choosing does not select
        QCOMPARE(view.Settings().m_nSelectMask, 2);

        QTest::mouseClick(view.CheckBox(1), Qt::LeftButton);
        QCOMPARE(view.Settings().m_nSelectMask, 3);
        ClickStart(view);
        QVERIFY(guitest::WaitFor([&] { return !view.UpdateRunning(); }, 60000));
        QCOMPARE(view.LastResult(), std::optional<std::int32_t>(0));

        const QString ini = folder.Path("Tidewell.ini");
        // Read from the file after the update has succeeded: the chosen path and check1 have
        // changed, while FileName2 keeps its short name and is not turned into a full path.
        QCOMPARE(QString::fromStdString(guitest::ReadSettingsValue(ini, "SourceName", "FileName1")), chosen);
        QCOMPARE(guitest::ReadSettingsValue(ini, "SourceName", "FileName2"), std::string("kx740.firm"));
        QCOMPARE(guitest::ReadSettingsValue(ini, "CheckData", "check1"), std::string("1"));
        QCOMPARE(guitest::ReadSettingsValue(ini, "CheckData", "check2"), std::string("1"));
    }

    void listFollowsPluggingAndUnplugging()
    {
        guitest::TestFolder folder;
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        QVERIFY(view.DeviceNotificationsActive());
        QCOMPARE(view.InstrumentList()->count(), 0);

        auto later = std::make_unique<guitest::SimInstrument>(folder.SimFolder(), QStringLiteral("PLUG02"));
        QVERIFY(later->Started());
        QVERIFY(guitest::WaitFor([&] { return view.InstrumentList()->count() == 1; }));
        QCOMPARE(view.SelectedSerial(), QStringLiteral("PLUG02"));

        auto earlier = std::make_unique<guitest::SimInstrument>(folder.SimFolder(), QStringLiteral("PLUG01"));
        QVERIFY(earlier->Started());
        QVERIFY(guitest::WaitFor([&] { return view.InstrumentList()->count() == 2; }));
        QCOMPARE(view.InstrumentList()->item(0)->text(), QStringLiteral("PLUG01"));
        // The new instrument sorts ahead of the selected one, and the selection goes to it: after
        // this change of the list the first row is selected, not the instrument selected before.
        QCOMPARE(view.SelectedSerial(), QStringLiteral("PLUG01"));

        earlier->Stop();
        QVERIFY(guitest::WaitFor([&] { return view.InstrumentList()->count() == 1; }));
        QCOMPARE(view.InstrumentList()->item(0)->text(), QStringLiteral("PLUG02"));
        QCOMPARE(view.SelectedSerial(), QStringLiteral("PLUG02"));
        QCOMPARE(view.InstrumentList()->currentRow(), 0);

        later->Stop();
        QVERIFY(guitest::WaitFor([&] { return view.InstrumentList()->count() == 0; }));
        // An empty list has to clear the selected serial number as well, or Start would try an
        // instrument that is gone.
        QVERIFY(view.SelectedSerial().isEmpty());
        QCOMPARE(view.Page(), 0);
    }

    void progressArithmetic_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("advance");
        // With one file a value counts whole. With two it is halved in integers, so 50 gives 25
        // and 1 gives 0. A count of 0, as before any count has arrived, is treated like one file,
        // so nothing is divided by zero.
        QTest::newRow("one file, write 50") << 1 << 2 << 3 << 50 << "[firm]:Transmitting (write). " << 50;
        QTest::newRow("two files, write 50") << 2 << 1 << 3 << 50 << "[boot]:Transmitting (write). " << 25;
        QTest::newRow("two files, value 1") << 2 << 2 << 4 << 1 << "[firm]:Transmitting (read). " << 0;
        // Kinds 1 and 2 give the prefixes [boot] and [firm]; 0 and an unknown kind such as 7 give
        // the bare text. An empty text in a row stands for a label that must keep what it showed.
        QTest::newRow("no kind") << 1 << 0 << 1 << 50 << "The data transfer is begun. " << 50;
        QTest::newRow("unknown kind") << 1 << 7 << 5 << 50 << "Verify beginning. " << 50;
        QTest::newRow("code 6 changes nothing") << 1 << 2 << 6 << 50 << "" << 0;
        QTest::newRow("code 7 changes nothing") << 1 << 2 << 7 << 50 << "" << 0;
        QTest::newRow("before any count") << 0 << 2 << 2 << 50 << "[firm]:File reading. " << 50;
    }

    void progressArithmetic()
    {
        QFETCH(int, files);
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(int, advance);
        guitest::TestFolder folder;
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {});
        auto wizard = StartWizard(folder, folder.Path("Tidewell.ini"));
        QVERIFY(wizard);
        CTidewellView &view = wizard->View();
        // No transfer has begun, so the test sets the bar's range itself; QProgressBar ignores a
        // value that lies outside its range.
        view.Progress()->setRange(0, 600);

        QCOMPARE(view.OnDownloadProgress(PROGRESS_FILE_COUNT, files), std::intptr_t{1});
        view.OnDownloadProgress(PROGRESS_FILE_KIND, kind);
        const QString before = wizard->LabelText(wizard::IDC_LABEL_STATUS);
        // The position is taken after the count and kind messages, so the row's advance is the
        // effect of the one message sent next.
        const int position = view.ProgressPos();
        view.OnDownloadProgress(static_cast<std::uintptr_t>(code), value);
        QCOMPARE(wizard->LabelText(wizard::IDC_LABEL_STATUS), text.isEmpty() ? before : text);
        QCOMPARE(view.ProgressPos() - position, advance);
        QCOMPARE(view.Progress()->value(), view.ProgressPos());
        // A kind that is not known is stored as 0, not as it came.
        if (kind > 2) {
            QCOMPARE(view.ProgressFileKind(), 0);
        }
        view.OnDownloadProgress(PROGRESS_FILE_KIND, 0);
    }
};

// Generates main with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in this source file, so its moc output has to be included here, after the class.
QTEST_MAIN(TidewellViewTest)
#include "tidewell_view_test.moc"
