#include "platform/window.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace {

// A message sent from another thread. It lives on the sender's stack; the
// sender waits on its own condition until the owner has filled in the result,
// so a finished send never touches the window again.
struct PendingSend {
    PendingSend(std::uint32_t m, std::uintptr_t w, std::intptr_t l) : message(m), wparam(w), lparam(l) {}

    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::intptr_t result = 0;
    bool done = false;
    std::mutex mutex;
    std::condition_variable handled;
};

}  // namespace

struct pf_window {
    pf_window_proc proc;
    void *context;
    std::thread::id owner;

    std::mutex mutex;  // guards pending
    std::condition_variable queued;
    std::deque<PendingSend *> pending;

    // Held while the waker runs, so that changing the waker or destroying the
    // window waits for a call in progress. Lock order: mutex, then waker_mutex.
    std::mutex waker_mutex;
    pf_waker waker = nullptr;
    void *waker_arg = nullptr;
};

namespace {

void complete(PendingSend &send, std::intptr_t result)
{
    std::lock_guard lock(send.mutex);
    send.result = result;
    send.done = true;
    // Notify under the lock: once the sender sees done it may return and end
    // the lifetime of send.
    send.handled.notify_one();
}

// Takes the next queued send, waiting until the deadline when none is queued.
PendingSend *take_next(pf_window &window, int timeout_ms)
{
    std::unique_lock lock(window.mutex);
    if (window.pending.empty() && timeout_ms != 0) {
        auto has_message = [&window] { return !window.pending.empty(); };
        if (timeout_ms < 0) {
            window.queued.wait(lock, has_message);
        } else {
            window.queued.wait_for(lock, std::chrono::milliseconds(timeout_ms), has_message);
        }
    }
    if (window.pending.empty()) {
        return nullptr;
    }
    PendingSend *send = window.pending.front();
    window.pending.pop_front();
    return send;
}

}  // namespace

extern "C" {

pf_window *pf_window_create(pf_window_proc proc, void *context)
{
    if (proc == nullptr) {
        return nullptr;
    }
    auto *window = new (std::nothrow) pf_window{};
    if (window == nullptr) {
        return nullptr;
    }
    window->proc = proc;
    window->context = context;
    window->owner = std::this_thread::get_id();
    return window;
}

void pf_window_destroy(pf_window *window)
{
    if (window == nullptr) {
        return;
    }
    // Senders still queued would wait for ever: release them with 0. A sender
    // that has not queued yet is the caller's error, as documented.
    std::deque<PendingSend *> left;
    {
        std::lock_guard lock(window->mutex);
        left.swap(window->pending);
    }
    for (PendingSend *send : left) {
        complete(*send, 0);
    }
    // A sender whose message was just handled may still be calling the waker.
    {
        std::lock_guard wait_for_waker(window->waker_mutex);
    }
    delete window;
}

void pf_window_set_waker(pf_window *window, pf_waker waker, void *arg)
{
    if (window == nullptr) {
        return;
    }
    std::lock_guard lock(window->waker_mutex);
    window->waker = waker;
    window->waker_arg = arg;
}

intptr_t pf_send_message(pf_window *window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (window == nullptr) {
        return 0;
    }
    if (std::this_thread::get_id() == window->owner) {
        return window->proc(window->context, message, wparam, lparam);
    }

    PendingSend send(message, wparam, lparam);
    std::unique_lock waking(window->waker_mutex, std::defer_lock);
    {
        std::lock_guard lock(window->mutex);
        window->pending.push_back(&send);
        window->queued.notify_one();
        // Taken before the message can be handled, so that destroy waits.
        waking.lock();
    }
    if (window->waker != nullptr) {
        window->waker(window->waker_arg);
    }
    waking.unlock();

    std::unique_lock lock(send.mutex);
    send.handled.wait(lock, [&send] { return send.done; });
    return send.result;
}

int pf_window_process(pf_window *window, int timeout_ms)
{
    if (window == nullptr || std::this_thread::get_id() != window->owner) {
        return 0;
    }
    int handled = 0;
    // Only the first take waits; then everything queued meanwhile is handled.
    while (PendingSend *send = take_next(*window, handled == 0 ? timeout_ms : 0)) {
        complete(*send, window->proc(window->context, send->message, send->wparam, send->lparam));
        ++handled;
    }
    return handled;
}

}  // extern "C"
