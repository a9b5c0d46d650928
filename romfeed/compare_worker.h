// Compares read-back chunks with the bytes sent on a thread of its own.
// While the link waits for the next chunk the processor has little to do
// (the bus sets the pace); a chunk compared then costs the download nothing,
// where compared between two receives it adds its whole cost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace romfeed {

class CompareWorker {
public:
    // Without `threaded`, or when no thread can be had, Compare() works on
    // the calling thread.
    explicit CompareWorker(bool threaded);
    // Waits for the comparison under way.
    ~CompareWorker();
    CompareWorker(const CompareWorker &) = delete;
    CompareWorker &operator=(const CompareWorker &) = delete;

    // Hands one comparison over after waiting for the one before: once this
    // returns, the bytes of the previous call may be overwritten, and the
    // bytes of this one must stay as they are until the next call,
    // Identical() or the end of the worker. After a difference nothing more
    // is compared.
    void Compare(std::span<const std::uint8_t> received, std::span<const std::uint8_t> expected);

    // Waits for every comparison handed over: true when none found a difference.
    bool Identical();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::span<const std::uint8_t> received_;
    std::span<const std::uint8_t> expected_;
    bool pending_ = false;
    bool stopping_ = false;
    bool identical_ = true;
    std::thread thread_;
};

}  // namespace romfeed
