// A window that records every progress notice it gets, on the test's thread
// or on a thread of its own. Pointers are read while the notice is handled
// (texts copied, records read and freed), as a receiver must.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"

namespace romfeed_test {

struct Notice {
    std::uint32_t message = 0;
    std::uintptr_t code = 0;
    std::intptr_t value = 0;  // numeric values only; 0 for pointers
    std::string text;         // texts behind pointers (UTF-16 turned to UTF-8)
    int recordKind = -1;      // TransferProgressRecord kind, -1 for none
    float fraction = 0.0f;    // kind 1 only
    bool operator==(const Notice &) const = default;
};

// A numeric notice of WM_DOWNLOAD_PROGRESS.
Notice N(std::uintptr_t code, std::intptr_t value);
// A notice carrying a text pointer.
Notice T(std::uintptr_t code, std::string text);
// A TransferProgressRecord notice.
Notice R(int kind, std::string name, float fraction = 0.0f);

class ProgressRecorder {
public:
    // storage: the notices of a storage export, whose codes 2, 4, 5, 6 and 7
    // carry pointers until the stored file has been accepted.
    explicit ProgressRecorder(bool storage);
    ~ProgressRecorder();
    ProgressRecorder(const ProgressRecorder &) = delete;
    ProgressRecorder &operator=(const ProgressRecorder &) = delete;

    pf_window *window() const { return window_; }
    const std::vector<Notice> &notices() const { return notices_; }
    // Called inside the handler after a notice is recorded.
    void on_notice(std::function<void(const Notice &)> hook) { hook_ = std::move(hook); }
    std::thread::id handled_on() const { return handled_on_; }

    static std::intptr_t Proc(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

protected:
    ProgressRecorder(bool storage, bool createWindow);
    void set_window(pf_window *window) { window_ = window; }

private:
    void Handle(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

    bool storage_;
    bool stored_ = false;     // PROGRESS_STORED seen
    bool requested_ = false;  // PROGRESS_READ_REQUESTED seen
    pf_window *window_ = nullptr;
    bool owns_window_ = false;
    std::vector<Notice> notices_;
    std::function<void(const Notice &)> hook_;
    std::thread::id handled_on_;
};

// The same recorder with its window owned by a thread of its own, which
// processes messages until the recorder is destroyed.
class ThreadedRecorder : public ProgressRecorder {
public:
    explicit ThreadedRecorder(bool storage);
    ~ThreadedRecorder();
    std::thread::id owner() const { return owner_id_; }

private:
    std::thread thread_;
    std::thread::id owner_id_;
    std::atomic<bool> done_{false};
};

}  // namespace romfeed_test
