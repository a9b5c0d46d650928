// The output of a run over instruments, written by the main thread only.
//   Json:     one JSON object per event and line on standard output; text for
//             people (messages, the summary) on standard error.
//   Terminal: one line per instrument on standard error, rewritten in place
//             (serial, stage, percent, bytes/s), then a summary table on
//             standard output.
//   Plain:    a line per stage, message and result, then the summary table.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/events.h"
#include "cli/exit_status.h"
#include "cli/report_streams.h"

namespace cli {

// The JSON summary of a run that ended before its instruments were started
// (none found, a usage or settings error): --json always ends with one.
void PrintJsonSummary(std::ostream &out, std::string_view command, ExitStatus status);
// The same for a run that a signal ends: its status is the shell's, 128 +
// signal.
void PrintJsonSummaryOfSignal(std::ostream &out, std::string_view command, int signal);

class Reporter {
public:
    using Clock = std::chrono::steady_clock;

    // "Standard output" and "standard error" below are streams.out and
    // streams.err.
    Reporter(OutputMode mode, std::string command, std::vector<std::string> serials, ReportStreams streams);

    // The files each instrument is sent, as (kind, path), in their order;
    // carried by the JSON start event.
    void SetFiles(std::vector<std::pair<flow::FileKind, std::string>> files) { m_files = std::move(files); }
    // The instruments' resource names, in the order of the serials; every
    // JSON line that names an instrument carries its own.
    void SetResources(const std::vector<std::string> &resources);

    // Events of the workers, in the order taken from the channel.
    void Handle(const Event &event);
    // Redraws the terminal lines when due (call a few times a second).
    void Tick();
    // A line for people (Ctrl+C notices and the like), on standard error,
    // without disturbing the terminal lines.
    void Note(const std::string &text);
    // The run's status by its instruments so far (one not done counts as
    // failed).
    ExitStatus RunStatus() const;
    // Ends the terminal lines and prints the summary; returns the run's
    // status, made the worse of it and afterRun (what the command did once
    // the instruments were done).
    ExitStatus Finish(ExitStatus afterRun = ExitStatus::Success);
    // For a run that a signal ends before Finish (Ctrl+C pressed twice): in
    // JSON mode the summary line of the instruments so far, with the
    // shell's status 128 + signal; nothing in the other modes.
    void Abandon(int signal);

    bool Done(std::size_t instrument) const { return m_states.at(instrument).done; }
    std::string StageText(std::size_t instrument) const;
    int Percent(std::size_t instrument) const;
    const std::string &Serial(std::size_t instrument) const { return m_states.at(instrument).serial; }

private:
    enum class Phase { None, Write, ReadBack };

    struct State {
        std::string serial;
        std::string resource;
        std::string stageText = "waiting";
        flow::FileKind file = flow::FileKind::None;
        double fraction = 0;
        std::uint64_t written = 0;
        std::uint64_t verified = 0;
        Clock::time_point started{};
        Clock::time_point ended{};
        // The rate is that of the phase under way (writing or reading
        // back), from its own start and bytes; at the end, that of every
        // byte moved since the first write.
        Phase phase = Phase::None;
        Clock::time_point phaseBegun{};
        std::uint64_t bytesAtPhase = 0;
        Clock::time_point firstWrite{};
        bool writeSeen = false;
        Clock::time_point lastJsonProgress{};
        bool startedYet = false;
        bool done = false;
        std::int32_t code = 0;
        std::string codeName;
        bool numbered = true;  // Finished::numbered
        std::string resultText;
        bool confirmed = false;  // the reboot was confirmed (Finished::versions)
        ExitStatus exitStatus = ExitStatus::Success;
        double seconds = 0;
    };

    // What an event makes the reporter say: a JSON line, a plain line (each
    // empty when none), and whether the terminal's lines are redrawn now.
    struct Said {
        std::string json;
        std::string plain;
        bool redraw = false;
    };
    Said On(std::size_t instrument, State &state, const Started &event);
    Said On(std::size_t instrument, State &state, const Identified &event);
    Said On(std::size_t instrument, State &state, const StageBegun &event);
    Said On(std::size_t instrument, State &state, const Progressed &event);
    Said On(std::size_t instrument, State &state, const Message &event);
    Said On(std::size_t instrument, State &state, const Finished &event);
    Said On(std::size_t instrument, State &state, const Notice &event);

    std::string Line(const State &state) const;
    void ClearLines();
    void DrawLines();
    double Rate(const State &state) const;
    static void EnterPhase(State &state, std::uint32_t progressCode, Clock::time_point now);
    // The JSON summary line; signal 0 when the run was not ended by one.
    void PrintSummaryLine(int succeeded, int failed, int exitStatus, int signal);

    OutputMode m_mode;
    ReportStreams m_streams;
    std::string m_command;
    std::vector<std::pair<flow::FileKind, std::string>> m_files;
    std::vector<State> m_states;
    Clock::time_point m_begun = Clock::now();
    Clock::time_point m_lastDraw{};
    int m_drawn = 0;
    bool m_dirty = false;
};

}  // namespace cli
