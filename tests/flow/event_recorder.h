// An observer of the update flow that records every event as a line of text
// ("stage check", "kind 2", "progress 3 100", "finished success 0 ..."), and
// the job's fraction at each progress event.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "flow/update_observer.h"
#include "texts/refusal_text.h"
#include "texts/wizard_strings.h"

namespace testsupport {

// Turns the callbacks of an update into lines of text in the order they arrive, so a test can
// compare a whole run with a list of strings. The handlers format their arguments and pass the
// line to Add, which also compares the current thread with the one that built the recorder. Tests
// read the public members afterwards, or use From to skip the start of a run.
class EventRecorder : public flow::UpdateObserver {
public:
    void OnStage(flow::Stage stage) override
    {
        // Indexed by the value of flow::Stage, so the names must keep the enumerators' order and a
        // new stage needs its name here.
        static const char *const kNames[] = {"identify", "check", "download", "reset", "confirm", "save"};
        Add(std::string("stage ") + kNames[static_cast<int>(stage)]);
    }
    void OnIdentified(const flow::IdentifyOutcome &outcome) override
    {
        // A failure is recorded by the number of its text, not by its wording.
        Add(outcome.ok ? "identified " + outcome.modelLine : "not identified " + std::to_string(outcome.failureText));
    }
    void OnFileCount(std::int32_t files) override { Add("count " + std::to_string(files)); }
    void OnFileKind(flow::FileKind kind) override { Add("kind " + std::to_string(static_cast<int>(kind))); }
    void OnProgress(const flow::ProgressEvent &event) override
    {
        Add("progress " + std::to_string(event.code) + " " + std::to_string(event.value));
        // Grows only with progress events, so its positions match the progress lines and not the
        // positions in events.
        fractions.push_back(event.fraction);
    }
    void OnMessage(std::string_view text, std::string_view caption, flow::MessageIcon icon) override
    {
        Add("message " + std::string(caption) + ": " + std::string(text) + " icon " +
            std::to_string(static_cast<int>(icon)));
    }
    // A refusal as the front ends show it: the wizard's box.
    void OnRefused(const flow::UpdateResult &result) override
    {
        // A refusal therefore appears in events as a "message" line.
        OnMessage(texts::RefusalMessage(result), texts::LoadText(texts::kTextApplicationTitle),
                  flow::MessageIcon::Error);
    }
    void OnDownloadsDone(std::int32_t result) override { Add("done " + std::to_string(result)); }
    void OnFinished(const flow::UpdateResult &result) override
    {
        Add("finished " + std::string(flow::to_string(result.outcome)) + " " +
            std::to_string(static_cast<int>(result.exitStatus)));
        if (std::this_thread::get_id() != caller) {
            wrongThread = true;
        }
    }

    // The events from the first one that begins with prefix on.
    std::vector<std::string> From(const std::string &prefix) const
    {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].starts_with(prefix)) {
                // The matching line is included. After "stage check", "count 2", "kind 2",
                // From("count") gives the last two.
                return {events.begin() + static_cast<std::ptrdiff_t>(i), events.end()};
            }
        }
        // No match gives an empty list, the same as a run without events.
        return {};
    }

    std::vector<std::string> events;
    std::vector<double> fractions;
    // Taken when the recorder is built, so build it on the thread that should receive the events.
    std::thread::id caller = std::this_thread::get_id();
    // Once set it stays set. Nothing fails by itself; a test has to check it.
    bool wrongThread = false;

private:
    void Add(std::string line)
    {
        if (std::this_thread::get_id() != caller) {
            wrongThread = true;
        }
        events.push_back(std::move(line));
    }
};

}  // namespace testsupport
