/*
 * Threads take indexes from one shared atomic counter while the caller runs its own function, and
 * are joined on return.
 */
#include "cli/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace cli {

void RunEach(std::size_t count, std::size_t threads, const std::function<void(std::size_t)> &work,
             const std::function<void()> &meanwhile)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    const std::size_t started = threads == 0 ? count : std::min(threads, count);
    workers.reserve(started);
    for (std::size_t t = 0; t < started; ++t) {
        workers.emplace_back([&] {
            // next++ yields the old value, so no two threads share an index; with count 3 and two
            // threads, 3 and 4 end the loops.
            for (std::size_t i = next++; i < count; i = next++) {
                work(i);
            }
        });
    }
    meanwhile();
    // The workers are joined here, before next and work go.
}

}  // namespace cli
