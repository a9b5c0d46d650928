// Shared pieces of the wizard's GUI tests: a private simulator folder with
// real instrument-sim processes, sample update files, settings files, and a
// message-box presenter that the test answers.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "tests/support/sample_bytes.h"

namespace guitest {

// A temporary folder that is also the simulator folder's parent; sets
// METERIO_SIM_DIR (<dir>/sim), METERIO_TRANSPORTS=sim and XDG_CONFIG_HOME, and
// makes the folder the current one (automatic mode names files relative to it).
class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    QString Path(const QString &name = {}) const;
    QString SimFolder() const { return Path(QStringLiteral("sim")); }
    // A program path in the folder: its ".ini" beside it holds the fallback model.
    std::string ProgramPath() const { return Path(QStringLiteral("Tidewell")).toStdString(); }

private:
    QTemporaryDir m_dir;
    QString m_previousCurrent;
};

// The real instrument-sim program (the shared fixture), plugged in while it
// runs; several share the test folder's simulator folder.
class SimInstrument {
public:
    SimInstrument(const QString &folder, const QString &serial, const QStringList &extraArguments = {});
    ~SimInstrument();
    bool Started() const;
    // Unplugs it (the socket goes away) and waits for the program to end.
    void Stop();
    // The messages the instrument received and its other events, as its trace shows them.
    QStringList ReceivedCommands() const;
    // The flash contents, once stopped.
    QByteArray Flash() const;

private:
    std::unique_ptr<testsupport::SimInstrument> m_sim;
};

// Bytes of a sample file: a repeating pattern from seed.
using testsupport::SampleBytes;

// A boot image of binary S-records (header, 32-bit data records of 32 bytes,
// count, start address) carrying data at flash address 0.
void WriteBootImage(const QString &path, const std::vector<std::uint8_t> &data);
void WriteBytes(const QString &path, const std::vector<std::uint8_t> &data);

// A settings file with the defaults and the values given (section, key, value).
struct SettingValue {
    const char *section;
    const char *key;
    std::string value;
};
void WriteSettingsFile(const QString &path, const std::vector<SettingValue> &values);

// Reads one value of a settings file.
std::string ReadSettingsValue(const QString &path, const char *section, const char *key);

// Message boxes answered by the test: every box is recorded, and answered
// with the next queued answer (PF_IDOK when none is queued).
struct ShownBox {
    std::string text;
    std::string caption;
    unsigned style = 0;
    std::thread::id thread;
};

class ScopedPresenter {
public:
    ScopedPresenter();
    ~ScopedPresenter();
    void QueueAnswer(int answer);
    std::vector<ShownBox> Boxes() const;

private:
    static int Present(void *self, const char *text, const char *caption, unsigned style);
    mutable std::mutex m_mutex;
    std::deque<int> m_answers;
    std::vector<ShownBox> m_boxes;
};

// Processes events until done() or the time-out; returns done().
bool WaitFor(const std::function<bool()> &done, int timeoutMs = 20000);

}  // namespace guitest
