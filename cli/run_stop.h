// The stop of a command's run, requested by Ctrl+C. While an instrument's
// worker may write, it keeps a watch here that passes the request on to its
// own run and answers, at the moment of the request, what the stop leaves
// that instrument to write; so the main thread tells the user what will
// happen, not what the last event suggested.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "flow/write_gate.h"

namespace cli {

class RunStop {
public:
    explicit RunStop(std::size_t instruments) : m_slots(instruments) {}
    RunStop(const RunStop &) = delete;
    RunStop &operator=(const RunStop &) = delete;

    std::stop_token Token() const { return m_source.get_token(); }
    bool Requested() const { return m_source.stop_requested(); }

    // Requests the stop (again: no harm) and returns what it leaves each
    // instrument to write: nothing begun for one whose worker kept no watch
    // yet, the last answer for one whose watch has ended.
    std::vector<flow::StopPoint> Request();

    // A worker's watch over one instrument's run, for as long as it lives
    // (make it after the run's owner and before the run begins). On the
    // request (at once when it came before) it requests `run`'s stop.
    class Watch {
    public:
        Watch(RunStop &stop, std::size_t instrument, std::stop_source run, std::function<flow::StopPoint()> point);
        ~Watch();
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

    private:
        struct PassOn {
            std::stop_source run;
            void operator()() { run.request_stop(); }
        };
        RunStop &m_stop;
        std::size_t m_instrument;
        std::stop_callback<PassOn> m_passOn;
    };

private:
    struct Slot {
        std::function<flow::StopPoint()> point;  // while a watch lives
        flow::StopPoint last;
    };

    // Fills the instrument's slot; the token the watch passes on.
    std::stop_token Enter(std::size_t instrument, std::function<flow::StopPoint()> point);

    std::stop_source m_source;
    std::mutex m_mutex;
    std::vector<Slot> m_slots;
};

}  // namespace cli
