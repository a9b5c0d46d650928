/*
 * Each round waits up to 100 ms on two descriptors, hands all waiting events to the reporter,
 * redraws, and then looks for an interrupt. Events go first, so a press is answered from the
 * latest stage and percentage. A press asks RunStop for a stop and gets back one stop point per
 * instrument; whether any of them is writing decides between ending at once and warning first.
 */
#include "cli/event_loop.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/interrupt_signals.h"
#include "texts/written_text.h"

namespace cli {

namespace {

constexpr auto kSecondPressWindow = std::chrono::seconds(5);
constexpr auto kPollTimeout = std::chrono::milliseconds(100);

}  // namespace

void RunEventLoop(EventChannel &channel, Reporter &reporter, InterruptSignals &signals, std::size_t count,
                  RunStop &stop)
{
    std::size_t finished = 0;
    std::chrono::steady_clock::time_point firstPress{};
    bool pressed = false;
    bool pollFailed = false;
    while (finished < count) {
        pollfd watched[2] = {{channel.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(kPollTimeout.count()));
        // Leaving now would leave workers blocked on a full channel and the
        // caller's join hanging: without poll the loop waits its time out
        // and looks at both descriptors anyway (neither blocks).
        const bool polled = ready >= 0 || errno == EINTR;
        if (!polled) {
            // The note is given once per run; later failed rounds only sleep.
            if (!pollFailed) {
                reporter.Note(std::string("Cannot wait for the instruments' events (poll: ") + std::strerror(errno) +
                              "); looking for them every 0.1 s instead.");
                pollFailed = true;
            }
            std::this_thread::sleep_for(kPollTimeout);
        }
        while (auto event = channel.Take()) {
            reporter.Handle(*event);
            // Finished is an instrument's last event, so counting these tells when no worker has
            // anything more to post.
            if (std::holds_alternative<Finished>(event->body)) {
                ++finished;
            }
        }
        reporter.Tick();
        // After a failed poll revents tells nothing, so the signal is looked for regardless.
        if (polled && (watched[1].revents & POLLIN) == 0) {
            continue;
        }
        const int signal = signals.Take();
        if (signal == 0) {
            continue;
        }
        // From here on no instrument begins a file: what is being written
        // now is all that will still be written.
        const std::vector<flow::StopPoint> points = stop.Request();
        bool begun = false;
        std::string writing;
        // Index i means the same instrument in points and in the reporter.
        for (std::size_t i = 0; i < points.size(); ++i) {
            begun = begun || points[i].begun;
            if (points[i].writing) {
                writing += (writing.empty() ? "" : ", ") + reporter.Serial(i);
            }
        }
        if (writing.empty()) {
            reporter.Note(begun ? "Interrupted while no instrument was being written; stopping."
                                : "Interrupted before anything was written; stopping.");
            InterruptSignals::EndBy(signal);
        }
        const auto now = std::chrono::steady_clock::now();
        // The window runs from the last warning: presses at 0 s and 4 s abandon the run, while
        // presses at 0 s and 6 s give a second warning and start a new window at 6 s.
        if (pressed && now - firstPress <= kSecondPressWindow) {
            reporter.Note("Abandoned while writing " + writing +
                          ": the update is incomplete and the instrument may need a new update.");
            InterruptSignals::EndBy(signal);
        }
        pressed = true;
        firstPress = now;
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].writing) {
                reporter.Note(reporter.Serial(i) + " is being written (" + reporter.StageText(i) + ", " +
                              std::to_string(reporter.Percent(i)) + "%): " + texts::StopPointText(points[i]) +
                              ". Stopping now leaves it half-written; it may then need a new update.");
            } else if (points[i].begun && !points[i].notWritten.empty()) {
                reporter.Note(reporter.Serial(i) + ": " + texts::StopPointText(points[i]) + ".");
            }
        }
        reporter.Note("No further instrument or file will be started. Press Ctrl+C again within 5 seconds to "
                      "abandon.");
    }
}

}  // namespace cli
