// The real Tidewell program in a subprocess: its exit statuses. Message boxes
// go to standard error (TIDEWELL_UNATTENDED), so nothing waits for a click.
#include <sys/stat.h>

#include <QImage>
#include <QProcess>
#include <QTest>
#include <memory>
#include <vector>

#include "gui_fixture.h"
#include "logind_mock.h"

namespace {

// What one run of the program left behind. exitCode stays -1 when the program did not start, ran
// out of time or crashed, a value that none of the expected statuses below uses.
struct Run {
    int exitCode = -1;
    QString errors;
    QString output;
};

// Starts the program with the given arguments, waits for its end and collects both output streams.
// The test folder serves as working folder, configuration folder and simulator folder in one, so a
// run finds just what its test put there.
Run RunProgram(const guitest::TestFolder &folder, const QStringList &arguments)
{
    QProcess program;
    // Starts from this process's own environment, so a variable that a test sets with qputenv
    // before the call reaches the program too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TIDEWELL_UNATTENDED"), QStringLiteral("1"));
    environment.insert(QStringLiteral("METERIO_TRANSPORTS"), QStringLiteral("sim"));
    environment.insert(QStringLiteral("METERIO_SIM_DIR"), folder.SimFolder());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.Path(QStringLiteral("config")));
    program.setProcessEnvironment(environment);
    // Automatic mode looks for a bare name such as KX740.firm, which resolves against this folder.
    program.setWorkingDirectory(folder.Path());
    program.start(QStringLiteral(TIDEWELL_PROGRAM_PATH), arguments);
    Run run;
    // Also false when the program could not be started. Either way the untouched Run goes back,
    // with -1 and empty texts.
    if (!program.waitForFinished(90000)) {
        program.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        program.waitForFinished();
        return run;
    }
    // After a crash QProcess has no meaningful exit code, so -1 stands in for it.
    run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    // QProcess gathers both streams while it waits, so a talkative program cannot stall on a full
    // pipe and the texts are complete here.
    run.errors = QString::fromUtf8(program.readAllStandardError());
    run.output = QString::fromUtf8(program.readAllStandardOutput());
    return run;
}

// A package for model: a real tar archive with ModelInfo.txt and the image.
void WritePackage(const guitest::TestFolder &folder, const QString &name, const QByteArray &model)
{
    QDir().mkpath(folder.Path(QStringLiteral("package")));
    QFile info(folder.Path(QStringLiteral("package/ModelInfo.txt")));
    QVERIFY(info.open(QIODevice::WriteOnly));
    info.write(model + "\n");
    // Closed before tar runs, so that the model line is on disk and not still in the file's
    // buffer.
    info.close();
    guitest::WriteBytes(folder.Path(QStringLiteral("package/main.img")), guitest::SampleBytes(4096, 11));
    // With -C the entries are stored under their bare names, ModelInfo.txt first and main.img
    // second, without the path of the test folder. Any tar status but 0 fails the test.
    QCOMPARE(QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-cf"), folder.Path(name), QStringLiteral("-C"),
                                                       folder.Path(QStringLiteral("package")),
                                                       QStringLiteral("ModelInfo.txt"), QStringLiteral("main.img")}),
             0);
}

}  // namespace

// Each test builds its own folder and runs the program once per data row. The statuses expected
// here are 0 for a finished update, 1 for a package that does not fit or is damaged, 2 for
// settings or firmware files that are refused, 3 for an update or reboot that failed, and 4 for an
// unattended run that gave up waiting.
class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void packageForAnotherModelEndsWithStatus1()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // The file name fits the connected KX740 while the model line inside says ZX900, so the
        // refusal has to come from the package's contents.
        WritePackage(folder, QStringLiteral("KX740.firm"), "ZX900");
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});

        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(QStringLiteral(
                     "Tidewell: ZX900 package file cannot be downloaded to KX740. Select the correct package file.")),
                 qPrintable(run.errors));
        // Nothing was written: the instrument saw no transfer command.
        QVERIFY(sim.ReceivedCommands().filter(QStringLiteral("FLASHROM")).isEmpty());
    }

    void packageForTheModelIsDownloaded()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // The model is in small letters here and in capitals on the instrument: the comparison
        // must ignore case.
        WritePackage(folder, QStringLiteral("KX740.firm"), "kx740");
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});
        qputenv("TIDEWELL_END_PAGE_IMAGE", folder.Path("end.png").toUtf8());
        // With logind there: a run that went well has nothing to warn of.
        const testsupport::PrivateSystemBus bus;
        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        // Taken back before the checks, since a failed check returns from the test and would leave
        // the variable set for later runs.
        qunsetenv("TIDEWELL_END_PAGE_IMAGE");
        QCOMPARE(run.exitCode, 0);
        // The sleep inhibitor's notice also starts with "Tidewell:", so this covers a lock that
        // could not be taken as well.
        QVERIFY2(!run.errors.contains(QStringLiteral("Tidewell:")), qPrintable(run.errors));
        QVERIFY(bus.Inhibitors().empty());
        // An unattended run reports the end page.
        QCOMPARE(run.output, QStringLiteral("Normal termination.\nUpdate has completed successfully.\n"));
        // Loading the file shows that a readable picture was written, and the width rules out an
        // empty or tiny one.
        QImage image(folder.Path("end.png"));
        QVERIFY(!image.isNull());
        QVERIFY(image.width() > 300);
    }

    void failedAutomaticUpdateEndsWithStatus3()
    {
        guitest::TestFolder folder;
        // The simulator falsifies what is read back, so the transfer itself runs and the
        // comparison after it fails.
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--corrupt-readback"), QStringLiteral("5")});
        QVERIFY(sim.Started());
        // Plain bytes and not a tar archive: such a file carries no model line and still gets as
        // far as the transfer.
        guitest::WriteBytes(folder.Path("KX740.firm"), guitest::SampleBytes(4096, 12));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});
        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        QCOMPARE(run.exitCode, 3);
        // This box carries the caption "romfeed" and not the program's own name.
        QVERIFY2(run.errors.contains(QStringLiteral("romfeed: ")), qPrintable(run.errors));
        // Only the beginning is compared; the error number after the minus sign is left open.
        QVERIFY2(run.output.startsWith(QStringLiteral("Abnormal termination.\nUpdate has failed. (-")),
                 qPrintable(run.output));
    }

    void automaticRunWhoseRebootCannotBeSentEndsWithStatus3()
    {
        // The instrument hangs up once its read-back is out: the download
        // succeeds, the reboot command cannot be sent.
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"),
                                   {QStringLiteral("--hangup-after"), QStringLiteral(":DUMPBIN?")});
        QVERIFY(sim.Started());
        guitest::WriteBytes(folder.Path("KX740.firm"), guitest::SampleBytes(4096, 13));
        // ResetMode 1 asks for the reboot after the download, which is the command that meets the
        // closed connection.
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                                   {{"mode", "Type", "0"}, {"DownLoadMode", "ResetMode", "1"}});
        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        // The status follows the failed reboot even though the first line of output reports a
        // normal end of the download.
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.output, QStringLiteral("Normal termination.\nData cannot send, and confirm whether to connect "
                                            "the cable.\n"));
    }

    // Qt Test calls this first and then runs the test of the same name once for each row. The
    // first two rows fail on the number of instruments; the other two have exactly one and fail on
    // a later condition.
    void unattendedRunWithoutOneInstrumentEndsWithStatus4_data()
    {
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QString>("type");  // mode/Type: 0 automatic, 1 interactive
        QTest::addColumn<QString>("message");
        // Qt Test stores a plain string literal as a QString, which is why the text columns are
        // declared with that type.
        QTest::newRow("none") << QStringList{} << QStringList{} << "0"
                              << "Tidewell: waiting for exactly one instrument in update mode (0 found)";
        QTest::newRow("two") << QStringList{"KX7400112", "KX7400113"} << QStringList{} << "0"
                             << "Tidewell: waiting for exactly one instrument in update mode (2 found)";
        // One instrument is found, so the count is right and its operating mode is what stops the
        // run.
        QTest::newRow("not in update mode") << QStringList{"KX7400112"} << QStringList{"--normal-mode"} << "0"
                                            << "Tidewell: The equipment is not an update mode. ";
        // The instrument is ready, but interactive settings need a press of Start and nobody is
        // there to give it.
        QTest::newRow("interactive settings") << QStringList{"KX7400112"} << QStringList{} << "1"
                                              << "Tidewell: gave up waiting for Start to be pressed";
    }

    void unattendedRunWithoutOneInstrumentEndsWithStatus4()
    {
        QFETCH(QStringList, serials);
        QFETCH(QStringList, simOptions);
        QFETCH(QString, type);
        QFETCH(QString, message);
        guitest::TestFolder folder;
        // Owns the simulators until the test ends, so they are there during the run and can be
        // asked for their commands afterwards.
        std::vector<std::unique_ptr<guitest::SimInstrument>> instruments;
        for (const QString &serial : serials) {
            instruments.push_back(std::make_unique<guitest::SimInstrument>(folder.SimFolder(), serial, simOptions));
            QVERIFY(instruments.back()->Started());
        }
        // The firmware file is there, so a missing file cannot be what ends the run.
        guitest::WriteBytes(folder.Path("KX740.firm"), guitest::SampleBytes(4096, 14));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", type.toStdString()}});
        // A short bound: the run gives up after it instead of waiting for ever.
        qputenv("TIDEWELL_UNATTENDED_WAIT", "0.2");
        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        qunsetenv("TIDEWELL_UNATTENDED_WAIT");
        QCOMPARE(run.exitCode, 4);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        // For the row without instruments this loop has nothing to check.
        for (const auto &instrument : instruments) {
            QVERIFY(instrument->ReceivedCommands().filter(QStringLiteral("FLASHROM")).isEmpty());
        }
    }

    void settingsNumbersThatAreNotNumbersAreTold()
    {
        guitest::TestFolder folder;
        // No simulator is started, so the run ends by giving up with status 4 and the warnings are
        // what is under test. "64k" begins with digits yet counts as no number: the whole text has
        // to be one.
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"},
                                                                 {"DownLoadMode", "ConfirmSeconds", "abc"},
                                                                 {"FirmwareFlashWrite", "writesize", "64k"}});
        qputenv("TIDEWELL_UNATTENDED_WAIT", "0.2");
        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        qunsetenv("TIDEWELL_UNATTENDED_WAIT");
        QCOMPARE(run.exitCode, 4);
        // Both lines must follow each other directly and in this order, although the settings
        // above name ConfirmSeconds first. The values in use instead are 64 and 120.
        QVERIFY2(run.errors.contains(QStringLiteral(
                     "Tidewell: warning: [FirmwareFlashWrite] writesize '64k' is not a number; 64 is used\n"
                     "Tidewell: warning: [DownLoadMode] ConfirmSeconds 'abc' is not a number; 120 is "
                     "used\n")),
                 qPrintable(run.errors));
    }

    void damagedPackageEndsWithStatus1()
    {
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        WritePackage(folder, QStringLiteral("whole.tar"), "KX740");
        // Cut as an interrupted download leaves it.
        QFile whole(folder.Path("whole.tar"));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        // A tar header takes 512 bytes, so 515 bytes keep the first header whole and 3 bytes of
        // what follows it.
        const QByteArray cut = whole.read(515);
        // Stored under the name that automatic mode looks for; whole.tar itself is not used by the
        // run.
        guitest::WriteBytes(folder.Path("KX740.firm"), std::vector<unsigned char>(cut.begin(), cut.end()));
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});

        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        QCOMPARE(run.exitCode, 1);
        // Automatic mode names the file after the model, as the settings say.
        QVERIFY2(run.errors.contains(
                     QStringLiteral("Tidewell: The package file KX740.firm is damaged: the package is cut short")),
                 qPrintable(run.errors));
        QVERIFY(sim.ReceivedCommands().filter(QStringLiteral("FLASHROM")).isEmpty());
    }

    void firmwareFileThatIsAFifoEndsWithStatus2()
    {
        // Opening a FIFO for reading waits until someone writes to it. A program that opened the
        // file without looking at its type would hang here until RunProgram's time limit and come
        // back with -1.
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // Automatic mode reads KX740.firm from the working folder.
        QVERIFY(::mkfifo(folder.Path("KX740.firm").toUtf8().constData(), 0600) == 0);
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"), {{"mode", "Type", "0"}});

        const Run run = RunProgram(folder, {folder.Path("Tidewell.ini")});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errors.contains(
                     QStringLiteral("Tidewell: KX740.firm cannot be downloaded: it is a FIFO, not a regular file.")),
                 qPrintable(run.errors));
        QVERIFY(sim.ReceivedCommands().filter(QStringLiteral("FLASHROM")).isEmpty());
    }

    void refusedSettingsEndBeforeAnyPage_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("reason");  // the line naming the file, when it is there but unreadable
        QTest::newRow("no such file") << "missing.ini"
                                      << "Tidewell: There is no initialization file."
                                      << "";
        // A file of this very name exists in the folder, so the spelling of the extension is what
        // gets it refused.
        QTest::newRow("extension in capitals") << "Tidewell.INI"
                                               << "Tidewell: There is no initialization file."
                                               << "";
        // The Maker entry that the test writes sets this file apart from the settings other tests
        // run with.
        QTest::newRow("another tool's file") << "Tidewell.ini"
                                             << "Tidewell: The initialization file is not correct. "
                                             << "";
        // Here and in the next row the name exists but is not a regular file, so a second line
        // gives the reason.
        QTest::newRow("a FIFO") << "fifo.ini"
                                << "Tidewell: There is no initialization file."
                                << "fifo.ini: a FIFO, not a regular file";
        QTest::newRow("a folder") << "folder.ini"
                                  << "Tidewell: There is no initialization file."
                                  << "folder.ini: a folder, not a regular file";
    }

    // All the candidates are laid out for every row, except missing.ini, and the row picks the one
    // that is passed to the program.
    void refusedSettingsEndBeforeAnyPage()
    {
        QFETCH(QString, argument);
        QFETCH(QString, message);
        QFETCH(QString, reason);
        guitest::TestFolder folder;
        guitest::SimInstrument sim(folder.SimFolder(), QStringLiteral("KX7400112"));
        QVERIFY(sim.Started());
        // Automatic mode with one instrument: a program that went on would connect at once.
        guitest::WriteSettingsFile(folder.Path("Tidewell.ini"),
                                   {{"Version", "Maker", "kestrale"}, {"mode", "Type", "0"}});
        guitest::WriteSettingsFile(folder.Path("Tidewell.INI"), {{"mode", "Type", "0"}});
        QVERIFY(::mkfifo(folder.Path("fifo.ini").toUtf8().constData(), 0600) == 0);
        QVERIFY(QDir().mkpath(folder.Path("folder.ini")));
        const Run run = RunProgram(folder, {folder.Path(argument)});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        // Counting the prefix makes sure that nothing else was told: one line without a reason,
        // two with one.
        if (reason.isEmpty()) {
            QCOMPARE(run.errors.count(QStringLiteral("Tidewell: ")), 1);
        } else {
            // The reason begins with the file name, so Path() turns it into the full path followed
            // by the rest of the text, as in "<folder>/fifo.ini: a FIFO, not a regular file".
            QVERIFY2(run.errors.contains(QStringLiteral("Tidewell: ") + folder.Path(reason)), qPrintable(run.errors));
            QCOMPARE(run.errors.count(QStringLiteral("Tidewell: ")), 2);
        }
        // The simulator was reachable, so an empty list shows that the program stopped before
        // connecting.
        QVERIFY(sim.ReceivedCommands().filter(QStringLiteral("connected")).isEmpty());
    }
};

// This process shows no window itself; the program under test brings its own offscreen platform.
QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
