#include "cli/event_loop.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <variant>

#include "cli/interrupt_signals.h"

namespace cli {

namespace {

constexpr auto kSecondPressWindow = std::chrono::seconds(5);

}  // namespace

void RunEventLoop(EventChannel &channel, Reporter &reporter, InterruptSignals &signals, std::size_t count,
                  StopRequest &stop)
{
    std::size_t finished = 0;
    std::chrono::steady_clock::time_point firstPress{};
    bool pressed = false;
    while (finished < count) {
        pollfd watched[2] = {{channel.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
        if (::poll(watched, 2, 100) < 0 && errno != EINTR) {
            break;
        }
        while (auto event = channel.Take()) {
            reporter.Handle(*event);
            if (std::holds_alternative<Finished>(event->body)) {
                ++finished;
            }
        }
        reporter.Tick();
        if ((watched[1].revents & POLLIN) == 0) {
            continue;
        }
        const int signal = signals.Take();
        if (signal == 0) {
            continue;
        }
        std::string writing;
        for (std::size_t i = 0; i < count; ++i) {
            if (reporter.Writing(i)) {
                writing += (writing.empty() ? "" : ", ") + reporter.Serial(i);
            }
        }
        if (writing.empty()) {
            reporter.Note("Interrupted before anything was written; stopping.");
            InterruptSignals::EndBy(signal);
        }
        const auto now = std::chrono::steady_clock::now();
        if (pressed && now - firstPress <= kSecondPressWindow) {
            reporter.Note("Abandoned while writing " + writing +
                          ": the update is incomplete and the instrument may need a new update.");
            InterruptSignals::EndBy(signal);
        }
        pressed = true;
        firstPress = now;
        stop.requested = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (reporter.Writing(i)) {
                reporter.Note(reporter.Serial(i) + " is being written (" + reporter.StageText(i) + ", " +
                              std::to_string(reporter.Percent(i)) +
                              "%). Stopping now leaves it half-written; it may then need a new update.");
            }
        }
        reporter.Note("No further instrument will be started. Press Ctrl+C again within 5 seconds to abandon.");
    }
}

}  // namespace cli
