#include "platform/message_box.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

int present_on_stderr(void * /*context*/, const char *text, const char *caption, unsigned /*style*/)
{
    // One write, so that lines from several threads do not interleave.
    std::string line = caption;
    line += ": ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return PF_IDOK;
}

struct Presenter {
    pf_presenter function = present_on_stderr;
    void *context = nullptr;
};

std::mutex presenter_mutex;
Presenter current_presenter;

// A thread's own presenter, in front of the process's one when set.
thread_local Presenter thread_presenter{nullptr, nullptr};

}  // namespace

extern "C" {

void pf_set_presenter(pf_presenter presenter, void *context, pf_presenter *previous, void **previous_context)
{
    std::lock_guard lock(presenter_mutex);
    if (previous != nullptr) {
        *previous = current_presenter.function;
    }
    if (previous_context != nullptr) {
        *previous_context = current_presenter.context;
    }
    current_presenter = presenter != nullptr ? Presenter{presenter, context} : Presenter{};
}

void pf_set_thread_presenter(pf_presenter presenter, void *context, pf_presenter *previous, void **previous_context)
{
    if (previous != nullptr) {
        *previous = thread_presenter.function;
    }
    if (previous_context != nullptr) {
        *previous_context = thread_presenter.context;
    }
    thread_presenter = presenter != nullptr ? Presenter{presenter, context} : Presenter{nullptr, nullptr};
}

int pf_message_box(const char *text, const char *caption, unsigned style)
{
    Presenter presenter = thread_presenter;
    if (presenter.function == nullptr) {
        std::lock_guard lock(presenter_mutex);
        presenter = current_presenter;
    }
    // The presenter runs unlocked: it may block until the user closes the box,
    // and may itself show another one.
    return presenter.function(presenter.context, text != nullptr ? text : "", caption != nullptr ? caption : "", style);
}

}  // extern "C"
