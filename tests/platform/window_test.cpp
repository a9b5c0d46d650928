/*
 * Tests message windows, whose handler runs on the thread that created the window. A send from
 * that owner calls the handler directly; a send from another thread queues the message, calls the
 * waker and blocks until the owner handles it in pf_window_process or destroys the window. The
 * tests mostly own the window on the main thread and send from a std::thread, using Waker to learn
 * that a message is queued. Contexts are declared before the window that points at them, so they
 * outlive it.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records what the handler saw; written only on the owner thread.
struct Receiver {
    // Taken where the Receiver is built, so that has to be the thread that creates the window.
    std::thread::id owner = std::this_thread::get_id();
    std::vector<uintptr_t> received;
    bool all_on_owner = true;
    // Atomic because the sender raises it while the handler and the owner read it.
    std::atomic<int> sender_returns{0};
    bool sender_was_blocked = true;
    pf_window *window = nullptr;
};

intptr_t Record(void *context, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    auto &receiver = *static_cast<Receiver *>(context);
    receiver.all_on_owner = receiver.all_on_owner && std::this_thread::get_id() == receiver.owner;
    // The sender of message i has returned from i earlier sends only.
    if (receiver.sender_returns.load() != static_cast<int>(receiver.received.size())) {
        receiver.sender_was_blocked = false;
    }
    // Added after the comparison, so the size above was the index of the message being handled.
    receiver.received.push_back(wparam);
    // Mixes both inputs into the answer, so a reply given to the wrong message would show: 0x1402
    // with lparam 3 gives 0x1402 + 30.
    return static_cast<intptr_t>(message) + lparam * 10;
}

// Counts wake-ups so that the owner can wait for a queued message.
struct Waker {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::thread::id thread;

    // Runs on the sending thread. Being static, it converts to the plain function pointer the
    // window takes, with the Waker passed as arg.
    static void Wake(void *arg)
    {
        auto &waker = *static_cast<Waker *>(arg);
        std::lock_guard lock(waker.mutex);
        ++waker.count;
        waker.thread = std::this_thread::get_id();
        waker.changed.notify_all();
    }

    void WaitFor(int expected)
    {
        std::unique_lock lock(mutex);
        // The count never goes back, so expected is a running total and a wake-up that came before
        // the wait is not missed.
        changed.wait(lock, [&] { return count >= expected; });
    }
};

// Destroys the window on every way out of a test, including the early return of a failed ASSERT.
struct WindowDeleter {
    void operator()(pf_window *window) const { pf_window_destroy(window); }
};
using Window = std::unique_ptr<pf_window, WindowDeleter>;

TEST(Window, SendFromOwnerRunsHandlerDirectly)
{
    Receiver receiver;
    Window window(pf_window_create(Record, &receiver));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(pf_send_message(window.get(), 0x1402, 7, 3), 0x1402 + 30);
    EXPECT_EQ(receiver.received, std::vector<uintptr_t>{7});
    // The direct call left nothing in the queue.
    EXPECT_EQ(pf_window_process(window.get(), 0), 0);
}

TEST(Window, NullArgumentsAreHarmless)
{
    EXPECT_EQ(pf_send_message(nullptr, 1, 2, 3), 0);
    EXPECT_EQ(pf_window_process(nullptr, 0), 0);
    EXPECT_EQ(pf_window_create(nullptr, nullptr), nullptr);
    pf_window_destroy(nullptr);
}

TEST(Window, CrossThreadSendsArriveInOrderOnOwnerAndBlockSender)
{
    constexpr int kMessages = 50;
    Receiver receiver;
    Waker waker;
    Window window(pf_window_create(Record, &receiver));
    ASSERT_NE(window, nullptr);
    // Set before the sender starts, or the first wake-up could be missed and WaitFor would hang.
    pf_window_set_waker(window.get(), Waker::Wake, &waker);

    std::vector<intptr_t> results;
    std::thread::id sender_id;
    std::thread sender([&] {
        sender_id = std::this_thread::get_id();
        for (int i = 0; i < kMessages; ++i) {
            results.push_back(pf_send_message(window.get(), 0x1400, static_cast<uintptr_t>(i), i));
            receiver.sender_returns.fetch_add(1);
        }
    });
    while (receiver.received.size() < kMessages) {
        const auto handled = static_cast<int>(receiver.received.size());
        // One wake-up comes per message, so this total means that message number handled is
        // queued. The sender counts each return before it sends again, so sender_returns must
        // equal handled exactly.
        waker.WaitFor(handled + 1);
        // The next message is queued and not handled: its sender must wait.
        EXPECT_EQ(receiver.sender_returns.load(), handled);
        // Messages queued while it runs are handled too.
        EXPECT_GE(pf_window_process(window.get(), 0), 1);
    }
    // The sender's results and thread id may be read only after this.
    sender.join();

    std::vector<uintptr_t> expected;
    std::vector<intptr_t> expected_results;
    for (int i = 0; i < kMessages; ++i) {
        expected.push_back(static_cast<uintptr_t>(i));
        expected_results.push_back(0x1400 + i * 10);
    }
    EXPECT_EQ(receiver.received, expected);
    EXPECT_EQ(results, expected_results);
    EXPECT_TRUE(receiver.all_on_owner);
    EXPECT_TRUE(receiver.sender_was_blocked);
    EXPECT_EQ(waker.thread, sender_id);
}

TEST(Window, ProcessWaitsForTheFirstMessage)
{
    Receiver receiver;
    Window window(pf_window_create(Record, &receiver));
    ASSERT_NE(window, nullptr);
    // With no message queued, the wait runs out and 0 messages are reported.
    EXPECT_EQ(pf_window_process(window.get(), 1), 0);

    intptr_t result = 0;
    std::thread sender([&] { result = pf_send_message(window.get(), 5, 1, 2); });
    // A timeout of -1 waits for as long as it takes, so no waker is needed even if the sender
    // starts late.
    EXPECT_EQ(pf_window_process(window.get(), -1), 1);
    sender.join();
    // Message 5 with lparam 2 gives 5 + 2 * 10.
    EXPECT_EQ(result, 25);
}

TEST(Window, RemovedWakerIsNoLongerCalled)
{
    Receiver receiver;
    Waker waker;
    Window window(pf_window_create(Record, &receiver));
    ASSERT_NE(window, nullptr);
    pf_window_set_waker(window.get(), Waker::Wake, &waker);
    pf_window_set_waker(window.get(), nullptr, nullptr);
    std::thread sender([&] { pf_send_message(window.get(), 1, 1, 1); });
    // The owner still wakes inside pf_window_process, which does not depend on the waker.
    EXPECT_EQ(pf_window_process(window.get(), -1), 1);
    sender.join();
    EXPECT_EQ(waker.count, 0);
}

TEST(Window, ProcessFromAnotherThreadHandlesNothing)
{
    Receiver receiver;
    Waker waker;
    Window window(pf_window_create(Record, &receiver));
    ASSERT_NE(window, nullptr);
    pf_window_set_waker(window.get(), Waker::Wake, &waker);
    std::thread sender([&] { pf_send_message(window.get(), 1, 1, 1); });
    // Without this wait the queue might still be empty, and the other thread's 0 would prove
    // nothing.
    waker.WaitFor(1);
    int handled_elsewhere = -1;
    std::thread other([&] { handled_elsewhere = pf_window_process(window.get(), 0); });
    other.join();
    EXPECT_EQ(handled_elsewhere, 0);
    EXPECT_TRUE(receiver.received.empty());
    // The message is still queued for the owner. Handling it also frees the sender, which the join
    // needs.
    EXPECT_EQ(pf_window_process(window.get(), 0), 1);
    sender.join();
}

// A handler that, for message 1, sends message 2 to its own window (which
// must run at once, nested) and then message 3 to a window of another thread
// (which must be delivered there while this handler waits).
struct Nested {
    pf_window *self = nullptr;
    pf_window *remote = nullptr;
    std::vector<uint32_t> order;
};

intptr_t NestedProc(void *context, uint32_t message, uintptr_t, intptr_t)
{
    auto &nested = *static_cast<Nested *>(context);
    nested.order.push_back(message);
    if (message == 1) {
        const intptr_t inner = pf_send_message(nested.self, 2, 0, 0);
        const intptr_t remote = pf_send_message(nested.remote, 3, 0, 0);
        // Message 2 comes back as 200 from this same function and message 3 as 3 from Answer, so
        // the sender receives 203.
        return inner + remote;
    }
    return message * 100;
}

intptr_t Answer(void *, uint32_t message, uintptr_t, intptr_t)
{
    return message;
}

TEST(Window, HandlersMaySendAgain)
{
    Nested nested;
    Window window(pf_window_create(NestedProc, &nested));
    ASSERT_NE(window, nullptr);
    nested.self = window.get();

    std::atomic<bool> stop{false};
    std::atomic<pf_window *> remote{nullptr};
    std::thread remote_owner([&] {
        // Created inside the thread so that this thread owns it; it is destroyed here too, after
        // the loop.
        Window own(pf_window_create(Answer, nullptr));
        remote.store(own.get());
        while (!stop.load()) {
            // A short timeout lets the loop look at stop again; an endless wait would never end
            // once the messages cease.
            pf_window_process(own.get(), 10);
        }
    });
    while (remote.load() == nullptr) {
        std::this_thread::yield();
    }
    nested.remote = remote.load();

    intptr_t result = 0;
    std::thread sender([&] { result = pf_send_message(window.get(), 1, 0, 0); });
    // Counts only the queued message 1; the nested send of message 2 ran directly and is not
    // added.
    EXPECT_EQ(pf_window_process(window.get(), -1), 1);
    sender.join();
    // By now message 3 has been answered, so the remote window is no longer needed.
    stop.store(true);
    remote_owner.join();

    EXPECT_EQ(result, 200 + 3);
    EXPECT_EQ(nested.order, (std::vector<uint32_t>{1, 2}));
}

TEST(Window, DestroyReleasesQueuedSenders)
{
    Receiver receiver;
    Waker waker;
    // A plain pointer, because the test destroys the window itself while a sender is waiting.
    pf_window *window = pf_window_create(Record, &receiver);
    ASSERT_NE(window, nullptr);
    pf_window_set_waker(window, Waker::Wake, &waker);
    intptr_t result = -1;
    std::thread sender([&] { result = pf_send_message(window, 9, 9, 9); });
    // The message must be in the queue first; a send that began after the destroy would use a
    // window that is gone.
    waker.WaitFor(1);
    pf_window_destroy(window);
    sender.join();
    // The released sender gets 0, not the 99 that Record would have returned.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(receiver.received.empty());
}

}  // namespace
