/*
 * Turns events from instruments into output for people or scripts. Handle finds the State of the
 * event's instrument, lets the On overload for the event's type update it, and prints the part of
 * the returned Said that suits the mode. The terminal's lines form one block, which ClearLines
 * erases by the count DrawLines left in m_drawn, so other text has to be printed between the two.
 * Finish or Abandon sums up the same states at the end. SetFiles and SetResources belong before
 * the first event, since the JSON lines quote what they set.
 */
#include "cli/reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

#include "cli/display_width.h"
#include "cli/json_line.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"
#include "flow/message_icon.h"
#include "romfeed/romfeed.h"
#include "texts/stage_texts.h"

namespace cli {

namespace {

// Kept per instrument, through State::lastJsonProgress: one that reports without pause gets about
// four JSON lines a second, however many others run beside it.
constexpr auto kJsonProgressPeriod = std::chrono::milliseconds(250);
constexpr auto kDrawPeriod = std::chrono::milliseconds(100);

double Seconds(Reporter::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Units are decimal, not binary: 1,500,000 gives "1.5 MB/s" and 2,500 gives "2.5 kB/s".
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

// One line; what it quotes from instruments, files and the library is shown
// escaped (JSON lines are escaped already and stay as they are).
void PrintLine(std::ostream &stream, const std::string &line)
{
    // The newline is added outside the escaped text, so it ends the line whatever the text holds.
    // The flush lets a script at the other end of a pipe read each line as it comes.
    stream << TerminalText(line) + "\n" << std::flush;
}

// The summary of a run that reached no instrument, up to its "seconds".
JsonLine SummaryOfNoRun(std::string_view command, int exitStatus)
{
    JsonLine line;
    line.Add("event", "summary")
        .Add("command", command)
        .Add("instruments", 0)
        .Add("succeeded", 0)
        .Add("failed", 0)
        .Add("exit_status", exitStatus);
    return line;
}

}  // namespace

void PrintJsonSummary(std::ostream &out, std::string_view command, ExitStatus status)
{
    PrintLine(out, SummaryOfNoRun(command, StatusValue(status)).Add("seconds", 0.0).Text());
}

void PrintJsonSummaryOfSignal(std::ostream &out, std::string_view command, int signal)
{
    // 128 + signal is how a shell reports a process ended by a signal: SIGINT, 2, gives 130.
    PrintLine(out, SummaryOfNoRun(command, 128 + signal).Add("signal", signal).Add("seconds", 0.0).Text());
}

Reporter::Reporter(OutputMode mode, std::string command, std::vector<std::string> serials, ReportStreams streams)
    : m_mode(mode), m_streams(std::move(streams)), m_command(std::move(command))
{
    // The order of the serials fixes each instrument's index in m_states, which events carry and
    // Handle looks up.
    for (auto &serial : serials) {
        State state;
        state.serial = std::move(serial);
        m_states.push_back(std::move(state));
    }
}

void Reporter::SetResources(const std::vector<std::string> &resources)
{
    // Lists of unequal length are matched as far as both go; an instrument without a partner keeps
    // an empty resource.
    for (std::size_t i = 0; i < m_states.size() && i < resources.size(); ++i) {
        m_states[i].resource = resources[i];
    }
}

// Bytes per second, by one of two measures. Under way, it counts only the current phase, and is 0
// outside writing and reading back. Once done, it takes everything moved since the first write,
// pauses between phases included: 4 MB written and 4 MB verified within 8 seconds give 1.0 MB/s.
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
    // The counters are unsigned: min turns a count that has dropped below the phase's starting
    // point into 0 instead of a huge wrapped difference.
    return elapsed > 0 ? static_cast<double>(bytes - std::min(bytes, state.bytesAtPhase)) / elapsed : 0.0;
}

// Maps the progress code of a stage to a phase and restarts the rate's measure when the phase
// changes. A further stage of the same phase keeps the running start, so the rate goes on
// smoothly.
void Reporter::EnterPhase(State &state, std::uint32_t progressCode, Clock::time_point now)
{
    const Phase phase = progressCode == PROGRESS_WRITE                                             ? Phase::Write
                        : progressCode == PROGRESS_READ || progressCode == PROGRESS_READ_REQUESTED ? Phase::ReadBack
                                                                                                   : Phase::None;
    if (phase == state.phase) {
        return;
    }
    state.phase = phase;
    state.phaseBegun = now;
    // The counter may already hold bytes from before this phase, which Rate must leave out:
    // starting at 3,000,000 and standing at 5,000,000 two seconds later is 1 MB/s, not 2.5.
    state.bytesAtPhase = phase == Phase::Write ? state.written : state.verified;
    // Only the first write sets firstWrite; later write phases leave it, since the final rate is
    // measured from there.
    if (phase == Phase::Write && !state.writeSeen) {
        state.writeSeen = true;
        state.firstWrite = now;
    }
}

std::string Reporter::StageText(std::size_t instrument) const
{
    const State &state = m_states.at(instrument);
    const std::string_view tag = texts::FileTag(state.file);
    return tag.empty() ? state.stageText : "[" + std::string(tag) + "] " + state.stageText;
}

int Reporter::Percent(std::size_t instrument) const
{
    // Rounded down, so that 0.996 shows as 99 and 100 does not appear before the fraction reaches
    // 1.
    return static_cast<int>(std::floor(m_states.at(instrument).fraction * 100.0));
}

std::string Reporter::Line(const State &state) const
{
    // Columns line up from one instrument to the next.
    constexpr std::size_t kStageWidth = 36;
    // Widths are measured on the escaped serials, the form printed below. Measured on the raw
    // text, an escaped serial could be wider than the maximum and the unsigned padding count would
    // wrap.
    std::size_t serialWidth = 0;
    for (const State &other : m_states) {
        serialWidth = std::max(serialWidth, DisplayWidth(TerminalText(other.serial)));
    }
    // The index comes from the address, so state has to be an element of m_states itself and not a
    // copy.
    const std::size_t index = static_cast<std::size_t>(&state - m_states.data());
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%3d%%  %10s", Percent(index), HumanRate(Rate(state)).c_str());
    std::string stage = TerminalText(!state.done ? StageText(index)
                                     : state.exitStatus == ExitStatus::Success
                                         ? (state.confirmed ? "done, " + state.resultText : std::string("done"))
                                         : "FAILED: " + state.resultText);
    // A longer stage text is not cut here; it pushes its numbers to the right, and DrawLines trims
    // the whole line to the terminal.
    if (DisplayWidth(stage) < kStageWidth) {
        stage.append(kStageWidth - DisplayWidth(stage), ' ');
    }
    std::string line = TerminalText(state.serial);
    line.append(serialWidth - DisplayWidth(line) + 2, ' ');
    return line + stage + "  " + numbers;
}

// Moves the cursor up over the m_drawn lines, then to the first column, and erases from there to
// the end of the screen. Setting m_drawn to 0 makes a second call harmless: without it, the cursor
// would climb into text printed earlier.
void Reporter::ClearLines()
{
    if (m_mode == OutputMode::Terminal && m_drawn > 0) {
        *m_streams.err << "\x1b[" + std::to_string(m_drawn) + "A\r\x1b[J" << std::flush;
        m_drawn = 0;
    }
}

void Reporter::DrawLines()
{
    // A line longer than the terminal would wrap and throw off the count of
    // lines to go back over: cut it to the width.
    const std::size_t width = m_streams.columns ? m_streams.columns() : 0;
    // One column stays free, as a full last column makes some terminals wrap: 80 columns leave 79
    // for text. An unknown width gives 0, which means no cutting.
    const std::size_t columns = width > 1 ? width - 1 : 0;
    std::string text;
    for (const State &state : m_states) {
        std::string line = Line(state);
        if (columns > 0) {
            line = CutToWidth(line, columns);
        }
        text += "\r\x1b[2K" + line + "\n";
    }
    *m_streams.err << text << std::flush;
    // Has to equal the number of lines just written, because ClearLines goes back exactly that
    // far.
    m_drawn = static_cast<int>(m_states.size());
    m_lastDraw = Clock::now();
    m_dirty = false;
}

void Reporter::Tick()
{
    // Every redraw resets m_lastDraw, also those made by Handle and Note, so a burst of progress
    // costs at most about ten timed redraws a second. Unchanged lines are not redrawn.
    if (m_mode == OutputMode::Terminal && m_dirty && Clock::now() - m_lastDraw >= kDrawPeriod) {
        ClearLines();
        DrawLines();
    }
}

void Reporter::Note(const std::string &text)
{
    // The block is removed first, so that the note takes its place and the lines are drawn again
    // underneath.
    ClearLines();
    PrintLine(*m_streams.err, text);
    if (m_mode == OutputMode::Terminal) {
        DrawLines();
    }
}

void Reporter::Handle(const Event &event)
{
    // at() throws std::out_of_range for an index with no instrument. This holds for a Notice too,
    // though it does not use the state.
    State &state = m_states.at(event.instrument);
    // The type held in the body picks the overload, so a new kind of event needs an On of its own.
    const Said said = std::visit([&](const auto &body) { return On(event.instrument, state, body); }, event.body);
    if (m_mode == OutputMode::Json) {
        if (!said.json.empty()) {
            PrintLine(*m_streams.out, said.json);
        }
    } else if (m_mode == OutputMode::Plain) {
        if (!said.plain.empty()) {
            PrintLine(*m_streams.err, said.plain);
        }
    } else {
        m_dirty = true;
        // Nothing drawn means the first event, or an On that has just cleared the block; both need
        // the lines now rather than at the next Tick.
        if (said.redraw || m_drawn == 0) {
            ClearLines();
            DrawLines();
        }
    }
}

Reporter::Said Reporter::On(std::size_t, State &state, const Started &)
{
    state.started = Clock::now();
    state.startedYet = true;
    state.stageText = "starting";
    JsonLine json;
    json.Add("event", "start").Add("serial", state.serial).Add("resource", state.resource).Add("command", m_command);
    if (!m_files.empty()) {
        std::string files = "[";
        for (const auto &[kind, path] : m_files) {
            // A size above 1 means an entry already follows the bracket, so a comma is due. The
            // array is finished JSON, hence AddRaw below, which must not quote it again.
            files += (files.size() > 1 ? "," : "") + JsonLine().Add("file", to_string(kind)).Add("path", path).Text();
        }
        json.AddRaw("files", files + "]");
    }
    return {json.Text(), state.serial + ": start"};
}

Reporter::Said Reporter::On(std::size_t, State &state, const Identified &event)
{
    return {JsonLine()
                .Add("event", "identity")
                .Add("serial", state.serial)
                .Add("resource", state.resource)
                .Add("maker", event.maker)
                .Add("model", event.model)
                .Add("serial_reported", event.serial)
                .Add("boot_version", event.bootVersion)
                .Text(),
            state.serial + ": " + event.maker + " " + event.model + ", boot program " + event.bootVersion};
}

Reporter::Said Reporter::On(std::size_t instrument, State &state, const StageBegun &event)
{
    state.stageText = event.text;
    EnterPhase(state, event.progressCode, Clock::now());
    // Set before StageText is called below, which puts the tag of this file in front of the text.
    state.file = event.file;
    return {JsonLine()
                .Add("event", "stage")
                .Add("serial", state.serial)
                .Add("resource", state.resource)
                .Add("stage", event.name)
                .Add("file", to_string(event.file))
                .Add("text", event.text)
                .Text(),
            state.serial + ": " + StageText(instrument)};
}

Reporter::Said Reporter::On(std::size_t instrument, State &state, const Progressed &event)
{
    const auto now = Clock::now();
    state.fraction = event.fraction;
    state.written = event.written;
    state.verified = event.verified;
    // Progress that names no file keeps the one its stage announced.
    if (event.file != flow::FileKind::None) {
        state.file = event.file;
    }
    // Progress is for the terminal's lines and, now and then, for JSON.
    if (now - state.lastJsonProgress < kJsonProgressPeriod && event.fraction < 1.0) {
        return {};
    }
    state.lastJsonProgress = now;
    return {JsonLine()
                .Add("event", "progress")
                .Add("serial", state.serial)
                .Add("resource", state.resource)
                .Add("file", to_string(state.file))
                .Add("fraction", event.fraction)
                .Add("percent", Percent(instrument))
                .Add("bytes", static_cast<std::int64_t>(event.written + event.verified))
                .Add("written", static_cast<std::int64_t>(event.written))
                .Add("verified", static_cast<std::int64_t>(event.verified))
                .Add("bytes_per_second", std::round(Rate(state)))
                .Text(),
            {}};
}

// Prints for people itself and returns an empty plain line; otherwise Plain mode would show the
// message twice. The redraw it asks for brings back the lines cleared here.
Reporter::Said Reporter::On(std::size_t, State &state, const Message &event)
{
    // Told to people in every mode, above the terminal's lines.
    ClearLines();
    PrintLine(*m_streams.err, state.serial + ": " + event.caption + ": " + event.text);
    return {JsonLine()
                .Add("event", "message")
                .Add("serial", state.serial)
                .Add("resource", state.resource)
                .Add("caption", event.caption)
                .Add("icon", flow::IconName(event.icon))
                .Add("text", event.text)
                .Text(),
            {},
            true};
}

Reporter::Said Reporter::On(std::size_t, State &state, const Finished &event)
{
    const auto now = Clock::now();
    if (!state.startedYet) {
        state.started = now;  // never began: no time of its own
    }
    state.done = true;
    state.code = event.code;
    state.codeName = event.codeName;
    state.numbered = event.numbered;
    state.resultText = event.text;
    // Needs both the question and a positive answer; only then does Line show the result text
    // after "done".
    state.confirmed = event.versions.confirmAsked && event.versions.confirmed;
    state.exitStatus = event.exitStatus;
    state.seconds = Seconds(now - state.started);
    state.ended = now;
    // Success counts as complete even when the last progress fell short of 1.0. A failure keeps
    // the fraction at which it stopped.
    if (event.exitStatus == ExitStatus::Success) {
        state.fraction = 1.0;
    }
    JsonLine json;
    json.Add("event", "result")
        .Add("serial", state.serial)
        .Add("resource", state.resource)
        .Add("code", static_cast<std::int64_t>(event.code))
        .Add("name", event.codeName)
        .Add("outcome", event.outcome)
        .Add("text", event.text)
        .Add("exit_status", StatusValue(event.exitStatus))
        .Add("seconds", state.seconds);
    if (!event.versions.before.empty()) {
        json.Add("version_before", event.versions.before);
    }
    // The two keys appear together: when confirmation was asked for but failed, "confirmed" is
    // false and "version_after" is still given.
    if (event.versions.confirmAsked) {
        json.Add("confirmed", event.versions.confirmed).Add("version_after", event.versions.after);
    }
    return {json.Text(),
            state.serial + ": " + (event.exitStatus == ExitStatus::Success ? "done" : "failed") + " (" +
                (event.numbered ? event.codeName + ", " + std::to_string(event.code) : event.codeName) + ") " +
                event.text,
            true};
}

Reporter::Said Reporter::On(std::size_t, State &, const Notice &event)
{
    // Note prints in every mode, so the empty Said keeps Handle from printing anything more; a
    // notice has no JSON line.
    Note(event.text);
    return {};
}

ExitStatus Reporter::RunStatus() const
{
    // Starts from Success and keeps the worse at each step, so one bad instrument decides the
    // whole; with no instruments it stays Success.
    ExitStatus status = ExitStatus::Success;
    for (const State &state : m_states) {
        status = Worse(status, state.done ? state.exitStatus : ExitStatus::UpdateFailed);
    }
    return status;
}

ExitStatus Reporter::Finish(ExitStatus afterRun)
{
    if (m_mode == OutputMode::Terminal) {
        // Drawn once more even when Tick was not due, so the lines left above the table show the
        // final state.
        ClearLines();
        DrawLines();
    }
    const ExitStatus status = Worse(RunStatus(), afterRun);
    int succeeded = 0;
    int failed = 0;
    TextTable table({"SERIAL", "RESULT", "CODE", "SECONDS", "RATE"});
    for (const State &state : m_states) {
        // An instrument without a result counts as failed, although its row reads "not run".
        const bool ok = state.done && state.exitStatus == ExitStatus::Success;
        (ok ? succeeded : failed) += 1;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", state.seconds);
        table.AddRow({state.serial,
                      !state.done ? "not run"
                      : ok        ? "ok"
                                  : "failed",
                      !state.done      ? std::string("-")
                      : state.numbered ? state.codeName + " (" + std::to_string(state.code) + ")"
                                       : state.codeName,
                      seconds, HumanRate(Rate(state))});
    }
    // In JSON mode the table goes to standard error, which leaves standard output with nothing but
    // JSON lines.
    if (m_mode == OutputMode::Json) {
        PrintSummaryLine(succeeded, failed, StatusValue(status), 0);
        *m_streams.err << table.Text() << std::flush;
    } else {
        *m_streams.out << table.Text() << std::flush;
    }
    return status;
}

// Counts as failed whatever has not succeeded, instruments still at work included: with one of
// three done well, signal 2 gives 1 succeeded, 2 failed and status 130.
void Reporter::Abandon(int signal)
{
    if (m_mode != OutputMode::Json) {
        return;
    }
    int succeeded = 0;
    for (const State &state : m_states) {
        succeeded += state.done && state.exitStatus == ExitStatus::Success ? 1 : 0;
    }
    PrintSummaryLine(succeeded, static_cast<int>(m_states.size()) - succeeded, 128 + signal, signal);
}

void Reporter::PrintSummaryLine(int succeeded, int failed, int exitStatus, int signal)
{
    JsonLine line;
    line.Add("event", "summary")
        .Add("command", m_command)
        .Add("instruments", static_cast<int>(m_states.size()))
        .Add("succeeded", succeeded)
        .Add("failed", failed)
        .Add("exit_status", exitStatus);
    if (signal != 0) {
        line.Add("signal", signal);
    }
    // Time since the Reporter was made, not the sum of the instruments' own seconds.
    PrintLine(*m_streams.out, line.Add("seconds", Seconds(Clock::now() - m_begun)).Text());
}

}  // namespace cli
