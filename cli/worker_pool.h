// Work on many instruments with a bounded number of threads, while the
// calling thread does its own part (the event loop).
#pragma once

#include <cstddef>
#include <functional>

namespace cli {

// Runs work(i) for every i below count, each exactly once, on at most
// threads threads (0: one per item), and meanwhile() on the calling thread;
// returns when meanwhile has returned and every work(i) has ended.
void RunEach(std::size_t count, std::size_t threads, const std::function<void(std::size_t)> &work,
             const std::function<void()> &meanwhile);

}  // namespace cli
