#include "cli/reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "cli/json_line.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"
#include "wizard/stage_texts.h"
#include "wizard/update_observer.h"

namespace cli {

namespace {

constexpr auto kJsonProgressPeriod = std::chrono::milliseconds(250);
constexpr auto kDrawPeriod = std::chrono::milliseconds(100);

double Seconds(Reporter::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string FileTag(int fileKind)
{
    return std::string(wizard::FileTag(static_cast<wizard::FileKind>(fileKind)));
}

std::string HumanRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    } else if (bytesPerSecond >= 1e3) {
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    }
    return text;
}

// The first `width` characters of UTF-8 text.
std::string CutToWidth(const std::string &text, std::size_t width)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0u) != 0x80u && characters++ == width) {
            return text.substr(0, i);
        }
    }
    return text;
}

// One line; what it quotes from instruments, files and the library is shown
// escaped (JSON lines are escaped already and stay as they are).
void PrintLine(std::FILE *stream, const std::string &line)
{
    std::fputs((TerminalText(line) + "\n").c_str(), stream);
    std::fflush(stream);
}

}  // namespace

void PrintJsonSummary(std::string_view command, ExitStatus status)
{
    PrintLine(stdout, JsonLine()
                          .Add("event", "summary")
                          .Add("command", command)
                          .Add("instruments", 0)
                          .Add("succeeded", 0)
                          .Add("failed", 0)
                          .Add("exit_status", StatusValue(status))
                          .Add("seconds", 0.0)
                          .Text());
}

OutputMode ChooseOutputMode(bool json)
{
    if (json) {
        return OutputMode::Json;
    }
    return ::isatty(STDERR_FILENO) == 1 ? OutputMode::Terminal : OutputMode::Plain;
}

Reporter::Reporter(OutputMode mode, std::string command, std::vector<std::string> serials)
    : m_mode(mode), m_command(std::move(command))
{
    for (auto &serial : serials) {
        State state;
        state.serial = std::move(serial);
        m_states.push_back(std::move(state));
    }
}

double Reporter::Rate(const State &state) const
{
    if (!state.writeSeen) {
        return 0.0;
    }
    if (state.done) {
        const double elapsed = Seconds(state.ended - state.firstWrite);
        return elapsed > 0 ? static_cast<double>(state.written + state.verified) / elapsed : 0.0;
    }
    if (state.phase == Phase::None) {
        return 0.0;
    }
    const std::uint64_t bytes = state.phase == Phase::Write ? state.written : state.verified;
    const double elapsed = Seconds(Clock::now() - state.phaseBegun);
    return elapsed > 0 ? static_cast<double>(bytes - std::min(bytes, state.bytesAtPhase)) / elapsed : 0.0;
}

void Reporter::EnterPhase(State &state, std::string_view stage, Clock::time_point now)
{
    const Phase phase = stage == "write" ? Phase::Write : stage == "read-back" ? Phase::ReadBack : Phase::None;
    if (phase == state.phase) {
        return;
    }
    state.phase = phase;
    state.phaseBegun = now;
    state.bytesAtPhase = phase == Phase::Write ? state.written : state.verified;
    if (phase == Phase::Write && !state.writeSeen) {
        state.writeSeen = true;
        state.firstWrite = now;
    }
}

std::string Reporter::StageText(std::size_t instrument) const
{
    const State &state = m_states.at(instrument);
    const std::string tag = FileTag(state.fileKind);
    return tag.empty() ? state.stageText : "[" + tag + "] " + state.stageText;
}

int Reporter::Percent(std::size_t instrument) const
{
    return static_cast<int>(std::floor(m_states.at(instrument).fraction * 100.0));
}

std::string Reporter::Line(const State &state) const
{
    // Columns line up from one instrument to the next.
    constexpr std::size_t kStageWidth = 36;
    std::size_t serialWidth = 0;
    for (const State &other : m_states) {
        serialWidth = std::max(serialWidth, DisplayWidth(TerminalText(other.serial)));
    }
    const std::size_t index = static_cast<std::size_t>(&state - m_states.data());
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%3d%%  %10s", Percent(index), HumanRate(Rate(state)).c_str());
    std::string stage = TerminalText(!state.done             ? StageText(index)
                                     : state.exitStatus == ExitStatus::Success
                                         ? (state.resultText.starts_with("confirmed") ? "done, " + state.resultText
                                                                                      : std::string("done"))
                                                             : "FAILED: " + state.resultText);
    if (DisplayWidth(stage) < kStageWidth) {
        stage.append(kStageWidth - DisplayWidth(stage), ' ');
    }
    std::string line = TerminalText(state.serial);
    line.append(serialWidth - DisplayWidth(line) + 2, ' ');
    return line + stage + "  " + numbers;
}

void Reporter::ClearLines()
{
    if (m_mode == OutputMode::Terminal && m_drawn > 0) {
        std::fprintf(stderr, "\x1b[%dA\r\x1b[J", m_drawn);
        m_drawn = 0;
    }
}

void Reporter::DrawLines()
{
    // A line longer than the terminal would wrap and throw off the count of
    // lines to go back over: cut it to the width.
    winsize size{};
    const std::size_t columns =
        ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1u : 0u;
    std::string text;
    for (const State &state : m_states) {
        std::string line = Line(state);
        if (columns > 0) {
            line = CutToWidth(line, columns);
        }
        text += "\r\x1b[2K" + line + "\n";
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    m_drawn = static_cast<int>(m_states.size());
    m_lastDraw = Clock::now();
    m_dirty = false;
}

void Reporter::Tick()
{
    if (m_mode == OutputMode::Terminal && m_dirty && Clock::now() - m_lastDraw >= kDrawPeriod) {
        ClearLines();
        DrawLines();
    }
}

void Reporter::Note(const std::string &text)
{
    ClearLines();
    PrintLine(stderr, text);
    if (m_mode == OutputMode::Terminal) {
        DrawLines();
    }
}

void Reporter::Handle(const Event &event)
{
    State &state = m_states.at(event.instrument);
    const auto now = Clock::now();
    JsonLine json;
    bool jsonLine = false;
    std::string plain;
    switch (event.kind) {
    case EventKind::Start:
        state.started = now;
        state.startedYet = true;
        state.stage = "start";
        state.stageText = "starting";
        json.Add("event", "start").Add("serial", state.serial).Add("command", m_command);
        if (!m_files.empty()) {
            std::string files = "[";
            for (const auto &[tag, path] : m_files) {
                files += (files.size() > 1 ? "," : "") +
                         JsonLine().Add("file", tag).Add("path", path).Text();
            }
            json.AddRaw("files", files + "]");
        }
        jsonLine = true;
        plain = state.serial + ": start";
        break;
    case EventKind::Identity:
        json.Add("event", "identity")
            .Add("serial", state.serial)
            .Add("maker", event.maker)
            .Add("model", event.model)
            .Add("serial_reported", event.serial)
            .Add("boot_version", event.bootVersion);
        jsonLine = true;
        plain = state.serial + ": " + event.maker + " " + event.model + ", boot program " + event.bootVersion;
        break;
    case EventKind::Stage:
        state.stage = event.stage;
        state.stageText = event.text;
        EnterPhase(state, event.stage, now);
        state.fileKind = event.fileKind;
        state.writing = event.writing;
        json.Add("event", "stage")
            .Add("serial", state.serial)
            .Add("stage", event.stage)
            .Add("file", FileTag(event.fileKind))
            .Add("text", event.text);
        jsonLine = true;
        plain = state.serial + ": " + StageText(event.instrument);
        break;
    case EventKind::Progress:
        state.fraction = event.fraction;
        state.written = event.written;
        state.verified = event.verified;
        if (event.fileKind != 0) {
            state.fileKind = event.fileKind;
        }
        if (now - state.lastJsonProgress >= kJsonProgressPeriod || event.fraction >= 1.0) {
            state.lastJsonProgress = now;
            json.Add("event", "progress")
                .Add("serial", state.serial)
                .Add("file", FileTag(state.fileKind))
                .Add("fraction", event.fraction)
                .Add("percent", Percent(event.instrument))
                .Add("bytes", static_cast<std::int64_t>(event.written + event.verified))
                .Add("written", static_cast<std::int64_t>(event.written))
                .Add("verified", static_cast<std::int64_t>(event.verified))
                .Add("bytes_per_second", std::round(Rate(state)));
            jsonLine = true;
        }
        break;
    case EventKind::Message:
        json.Add("event", "message")
            .Add("serial", state.serial)
            .Add("caption", event.caption)
            .Add("icon", event.stage)
            .Add("text", event.text);
        jsonLine = true;
        ClearLines();
        PrintLine(stderr, state.serial + ": " + event.caption + ": " + event.text);
        break;
    case EventKind::Result:
        if (!state.startedYet) {
            state.started = now;  // never began: no time of its own
        }
        state.done = true;
        state.writing = false;
        state.code = event.code;
        state.codeName = event.codeName;
        state.libraryCode = true;
        for (const auto refusal : {wizard::UpdateOutcome::NotIdentified, wizard::UpdateOutcome::PackageMismatch,
                                   wizard::UpdateOutcome::FileRefused, wizard::UpdateOutcome::ResetFailed,
                                   wizard::UpdateOutcome::Stopped}) {
            state.libraryCode = state.libraryCode && event.stage != wizard::OutcomeName(refusal);
        }
        state.resultText = event.text;
        state.exitStatus = event.exitStatus;
        state.seconds = Seconds(now - state.started);
        state.ended = now;
        if (event.exitStatus == ExitStatus::Success) {
            state.fraction = 1.0;
        }
        json.Add("event", "result")
            .Add("serial", state.serial)
            .Add("code", static_cast<std::int64_t>(event.code))
            .Add("name", event.codeName)
            .Add("outcome", event.stage)
            .Add("text", event.text)
            .Add("exit_status", StatusValue(event.exitStatus))
            .Add("seconds", state.seconds);
        if (!event.versions.before.empty()) {
            json.Add("version_before", event.versions.before);
        }
        if (event.versions.confirmAsked) {
            json.Add("confirmed", event.versions.confirmed).Add("version_after", event.versions.after);
        }
        jsonLine = true;
        plain = state.serial + ": " + (event.exitStatus == ExitStatus::Success ? "done" : "failed") + " (" +
                (state.libraryCode ? event.codeName + ", " + std::to_string(event.code) : event.codeName) + ") " +
                event.text;
        break;
    }
    if (m_mode == OutputMode::Json) {
        if (jsonLine) {
            PrintLine(stdout, json.Text());
        }
    } else if (m_mode == OutputMode::Plain) {
        if (!plain.empty()) {
            PrintLine(stderr, plain);
        }
    } else {
        m_dirty = true;
        if (event.kind == EventKind::Message || event.kind == EventKind::Result || m_drawn == 0) {
            ClearLines();
            DrawLines();
        }
    }
}

ExitStatus Reporter::Finish()
{
    if (m_mode == OutputMode::Terminal) {
        ClearLines();
        DrawLines();
    }
    ExitStatus status = ExitStatus::Success;
    int succeeded = 0;
    int failed = 0;
    TextTable table({"SERIAL", "RESULT", "CODE", "SECONDS", "RATE"});
    for (const State &state : m_states) {
        const bool ok = state.done && state.exitStatus == ExitStatus::Success;
        status = Worse(status, state.done ? state.exitStatus : ExitStatus::UpdateFailed);
        (ok ? succeeded : failed) += 1;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", state.seconds);
        table.AddRow({state.serial, !state.done ? "not run" : ok ? "ok" : "failed",
                      !state.done         ? std::string("-")
                      : state.libraryCode ? state.codeName + " (" + std::to_string(state.code) + ")"
                                          : state.codeName,
                      seconds,
                      HumanRate(Rate(state))});
    }
    const double total = Seconds(Clock::now() - m_begun);
    if (m_mode == OutputMode::Json) {
        PrintLine(stdout, JsonLine()
                              .Add("event", "summary")
                              .Add("command", m_command)
                              .Add("instruments", static_cast<int>(m_states.size()))
                              .Add("succeeded", succeeded)
                              .Add("failed", failed)
                              .Add("exit_status", StatusValue(status))
                              .Add("seconds", total)
                              .Text());
        std::fputs(table.Text().c_str(), stderr);
    } else {
        std::fputs(table.Text().c_str(), stdout);
        std::fflush(stdout);
    }
    return status;
}

}  // namespace cli
