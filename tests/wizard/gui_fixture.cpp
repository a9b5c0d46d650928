/*
 * Gives GUI tests their surroundings: a temporary folder with matching environment variables,
 * simulator processes, files written to order and scripted replies to message boxes. A TestFolder
 * comes first, because it creates the simulator folder whose path a SimInstrument takes. A
 * simulator that cannot start leaves a wrapper that reports not started, while a file that cannot
 * be opened for writing ends the program. Message boxes arrive through a static callback that
 * shares mutex-guarded answers and records with the test.
 */
#include "gui_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <stdexcept>

#include "platform/message_box.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace guitest {

// The old directory is captured before the body changes it. The variables are set for the whole
// process, so they must be in place before the code that reads them runs.
TestFolder::TestFolder() : m_previousCurrent(QDir::currentPath())
{
    QDir().mkpath(SimFolder());
    qputenv("METERIO_SIM_DIR", SimFolder().toUtf8());
    qputenv("METERIO_TRANSPORTS", "sim");
    qputenv("XDG_CONFIG_HOME", Path(QStringLiteral("config")).toUtf8());
    qputenv("XDG_STATE_HOME", Path(QStringLiteral("state")).toUtf8());
    qunsetenv("TIDEWELL_HISTORY");
    QDir::setCurrent(m_dir.path());
}

TestFolder::~TestFolder()
{
    // Runs before m_dir is destroyed, so the process has left the folder by the time QTemporaryDir
    // deletes it.
    QDir::setCurrent(m_previousCurrent);
}

QString TestFolder::Path(const QString &name) const
{
    return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
}

SimInstrument::SimInstrument(const QString &folder, const QString &serial, const QStringList &extraArguments)
{
    std::vector<std::string> arguments;
    for (const QString &argument : extraArguments) {
        arguments.push_back(argument.toStdString());
    }
    // A runtime_error leaves m_sim null, which the other methods check for, so the test sees
    // Started() return false instead of an exception.
    try {
        m_sim = std::make_unique<testsupport::SimInstrument>(arguments, serial.toStdString(),
                                                             std::filesystem::path(folder.toStdString()));
    } catch (const std::runtime_error &error) {
        qWarning("instrument-sim did not start: %s", error.what());
    }
}

SimInstrument::~SimInstrument() = default;

bool SimInstrument::Started() const
{
    return m_sim && m_sim->running();
}

void SimInstrument::Stop()
{
    if (m_sim && m_sim->running()) {
        m_sim->stop();
    }
}

QStringList SimInstrument::ReceivedCommands() const
{
    return m_sim ? QString::fromStdString(m_sim->trace()).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList{};
}

QByteArray SimInstrument::Flash() const
{
    if (!m_sim) {
        return {};
    }
    const std::vector<std::uint8_t> bytes = m_sim->flash();
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

namespace {

// The count covers address, data and the checksum byte, so address and data together may take at
// most 254 bytes. The checksum is the ones' complement of the low byte of count, address and data
// summed; the type is left out. For the header, the count is 2 + 4 + 1 = 7, the sum 0x1BB and the
// checksum 0xFF - 0xBB = 0x44.
void AppendRecord(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint32_t address, int addressBytes,
                  const std::uint8_t *data, std::size_t length)
{
    std::vector<std::uint8_t> body;
    for (int i = addressBytes - 1; i >= 0; --i) {
        body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    }
    body.insert(body.end(), data, data + length);
    const auto count = static_cast<std::uint8_t>(body.size() + 1);
    unsigned sum = count;
    for (std::uint8_t byte : body) {
        sum += byte;
    }
    out.push_back(type);
    out.push_back(count);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(static_cast<std::uint8_t>(0xFFu - (sum & 0xFFu)));
}

}  // namespace

void WriteBootImage(const QString &path, const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> image;
    const std::uint8_t header[] = {'b', 'o', 'o', 't'};
    AppendRecord(image, 0, 0, 2, header, sizeof header);
    std::uint32_t records = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += 32) {
        // The last record takes what is left: 70 bytes give records of 32, 32 and 6. Empty data
        // gives none.
        const std::size_t length = std::min<std::size_t>(32, data.size() - offset);
        AppendRecord(image, 3, static_cast<std::uint32_t>(offset), 4, data.data() + offset, length);
        ++records;
    }
    AppendRecord(image, 5, records, records > 0xFFFF ? 3 : 2, nullptr, 0);
    AppendRecord(image, 7, 0x100, 4, nullptr, 0);
    WriteBytes(path, image);
}

void WriteBytes(const QString &path, const std::vector<std::uint8_t> &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qFatal("cannot write %s", qPrintable(path));
    }
    file.write(reinterpret_cast<const char *>(data.data()), static_cast<qint64>(data.size()));
}

void WriteSettingsFile(const QString &path, const std::vector<SettingValue> &values)
{
    // Removing the old file keeps earlier values out; the given values follow the defaults so that
    // they can replace them.
    QFile::remove(path);
    settings::Settings file;
    file.m_strSettingsPath = path.toStdString();
    if (!file.WriteDefaultSettings()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    for (const SettingValue &value : values) {
        file.WriteSetting(value.section, value.key, value.value);
    }
}

std::string ReadSettingsValue(const QString &path, const char *section, const char *key)
{
    char buffer[1024] = {};
    // The fallback text lets a test tell an absent key from an empty value.
    pf_get_profile_string(section, key, "<missing>", buffer, sizeof buffer, path.toUtf8().constData());
    return buffer;
}

ScopedPresenter::ScopedPresenter()
{
    pf_set_presenter(&ScopedPresenter::Present, this, nullptr, nullptr);
}

ScopedPresenter::~ScopedPresenter()
{
    // Clears the registration rather than bringing back an earlier one, so presenters must not be
    // nested.
    pf_set_presenter(nullptr, nullptr, nullptr, nullptr);
}

void ScopedPresenter::QueueAnswer(int answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(answer);
}

std::vector<ShownBox> ScopedPresenter::Boxes() const
{
    std::lock_guard lock(m_mutex);
    return m_boxes;
}

int ScopedPresenter::Present(void *self, const char *text, const char *caption, unsigned style)
{
    auto &presenter = *static_cast<ScopedPresenter *>(self);
    std::lock_guard lock(presenter.m_mutex);
    // The box is recorded before an answer is chosen, so unanswered ones are listed too. Answers
    // go out in queue order: with two queued, a third box gets PF_IDOK.
    presenter.m_boxes.push_back(ShownBox{text, caption, style, std::this_thread::get_id()});
    if (presenter.m_answers.empty()) {
        return PF_IDOK;
    }
    const int answer = presenter.m_answers.front();
    presenter.m_answers.pop_front();
    return answer;
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    // Events keep running while waiting, so done() is called repeatedly and should be quick and
    // free of side effects.
    return QTest::qWaitFor(done, timeoutMs);
}

}  // namespace guitest
