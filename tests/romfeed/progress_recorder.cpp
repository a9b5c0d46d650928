/*
 * Turns the messages a window gets into Notice values that own their data, and builds the expected
 * values to compare them with. Proc passes a message to the recorder given as context, and Handle
 * decides whether lparam is a number or a pointer. For a storage export that depends on the
 * notices already seen, kept in stored_ and requested_, so one recorder fits one export call.
 * ThreadedRecorder runs the same handler on a thread that creates, processes and destroys the
 * window.
 */
#include "tests/romfeed/progress_recorder.h"

#include <cstdlib>
#include <future>
#include <string_view>

#include "platform/text.h"
#include "romfeed/romfeed.h"

namespace romfeed_test {

// The value stays in the comparison here, while T and R leave it 0, since an address differs from
// run to run.
Notice N(std::uintptr_t code, std::intptr_t value)
{
    return {WM_DOWNLOAD_PROGRESS, code, value, {}, -1, 0.0f};
}

Notice T(std::uintptr_t code, std::string text)
{
    return {WM_DOWNLOAD_PROGRESS, code, 0, std::move(text), -1, 0.0f};
}

Notice R(int kind, std::string name, float fraction)
{
    return {WM_DOWNLOAD_PROGRESS, PROGRESS_VERIFY, 0, std::move(name), kind, fraction};
}

ProgressRecorder::ProgressRecorder(bool storage) : ProgressRecorder(storage, true) {}

ProgressRecorder::ProgressRecorder(bool storage, bool createWindow) : storage_(storage)
{
    if (createWindow) {
        window_ = pf_window_create(&ProgressRecorder::Proc, this);
        owns_window_ = true;
    }
}

ProgressRecorder::~ProgressRecorder()
{
    // False for a ThreadedRecorder, whose thread has already destroyed the window by the time this
    // runs.
    if (owns_window_ && window_ != nullptr) {
        pf_window_destroy(window_);
    }
}

std::intptr_t ProgressRecorder::Proc(void *context, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)
{
    static_cast<ProgressRecorder *>(context)->Handle(message, wparam, lparam);
    return 0;
}

void ProgressRecorder::Handle(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)
{
    handled_on_ = std::this_thread::get_id();
    Notice notice{message, wparam, lparam, {}, -1, 0.0f};
    if (message == WM_DOWNLOAD_PROGRESS && storage_) {
        const auto name = [lparam] { return std::string(reinterpret_cast<const char *>(lparam)); };
        switch (wparam) {
        case PROGRESS_FILE_READ:
            notice.value = 0;
            notice.text = platform::ToUtf8(reinterpret_cast<const char16_t *>(lparam));
            break;
        case PROGRESS_READ:
            // The same code carries a name before PROGRESS_READ_REQUESTED and a number after it;
            // reading that number as a pointer would crash.
            if (!requested_) {
                notice.value = 0;
                notice.text = name();
            }
            break;
        case PROGRESS_VERIFY:
            // Until PROGRESS_STORED this is a record the receiver must free; later it is a plain
            // number such as 50.
            if (!stored_) {
                auto *record = reinterpret_cast<TransferProgressRecord *>(lparam);
                notice.value = 0;
                notice.recordKind = record->kind;
                if (record->kind == TRANSFER_PROGRESS_PIECE) {
                    notice.fraction = *record->piece.fraction;
                    notice.text = record->piece.name;
                    // Freed before the record, which holds the pointer to it.
                    std::free(record->piece.fraction);
                } else {
                    notice.text = record->done.name;
                }
                std::free(record);
            }
            break;
        case PROGRESS_STORED:
            stored_ = true;
            notice.value = 0;
            notice.text = name();
            break;
        case PROGRESS_READ_REQUESTED:
            requested_ = true;
            notice.value = 0;
            notice.text = name();
            break;
        default:
            break;
        }
    }
    // Recorded before the hook runs, so a hook that looks at notices() finds the current one
    // there.
    notices_.push_back(notice);
    if (hook_) {
        hook_(notices_.back());
    }
}

ThreadedRecorder::ThreadedRecorder(bool storage) : ProgressRecorder(storage, false)
{
    std::promise<pf_window *> created;
    auto window = created.get_future();
    // Started in the body, when done_ and the base are already initialized, because the thread
    // uses both.
    thread_ = std::thread([this, &created] {
        pf_window *own = pf_window_create(&ProgressRecorder::Proc, this);
        created.set_value(own);
        while (!done_.load()) {
            pf_window_process(own, 20);
        }
        pf_window_process(own, 0);
        pf_window_destroy(own);
    });
    // Kept apart because thread_.get_id() no longer names the thread once it is joined.
    owner_id_ = thread_.get_id();
    // Waits until the thread has made its window, so window() is set when the constructor returns.
    set_window(window.get());
}

ThreadedRecorder::~ThreadedRecorder()
{
    // Must come before join(), or the loop would not end.
    done_.store(true);
    thread_.join();
}

}  // namespace romfeed_test
