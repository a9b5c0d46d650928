// A window owned by the test's thread that records every message sent to it,
// and a runner that starts the update worker on its own thread and handles
// its messages here until WM_UPDATE_FINISHED arrives.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "romfeed/romfeed.h"
#include "wizard/update_worker.h"

namespace testsupport {

struct Message {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;

    bool operator==(const Message &) const = default;
};

inline Message Progress(std::uintptr_t code, std::intptr_t value)
{
    return {WM_DOWNLOAD_PROGRESS, code, value};
}

inline Message Finished(std::int32_t result)
{
    return {WM_UPDATE_FINISHED, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(result)), 0};
}

inline void PrintTo(const Message &m, std::ostream *out)
{
    *out << "{0x" << std::hex << m.message << std::dec << ", " << static_cast<std::intptr_t>(m.wparam) << ", "
         << m.lparam << "}";
}

class MessageRecorder {
public:
    MessageRecorder() : window_(pf_window_create(&MessageRecorder::Proc, this)) {}
    MessageRecorder(const MessageRecorder &) = delete;
    MessageRecorder &operator=(const MessageRecorder &) = delete;
    ~MessageRecorder() { pf_window_destroy(window_); }

    pf_window *window() const { return window_; }
    const std::vector<Message> &messages() const { return messages_; }

    // Runs the worker on a thread of its own and handles its messages here
    // until it has sent WM_UPDATE_FINISHED and ended. (A worker that never
    // finishes is ended by the test's time-out.)
    void RunWorker(const wizard::UpdateJob &job, const std::string &modelLine, const std::string &programPath)
    {
        std::thread worker([&] { wizard::RunUpdate(job, modelLine, programPath); });
        while (!finished_) {
            pf_window_process(window_, 100);
        }
        worker.join();
    }

private:
    static std::intptr_t Proc(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)
    {
        auto *self = static_cast<MessageRecorder *>(context);
        self->messages_.push_back({message, wparam, lparam});
        if (message == WM_UPDATE_FINISHED) {
            self->finished_ = true;
        }
        return 1;
    }

    pf_window *window_;
    std::vector<Message> messages_;
    bool finished_ = false;
};

}  // namespace testsupport
