/* The one threading primitive of the engine: a shared counter that workers
 * draw task numbers from, so uneven tasks (diagonal tiles, general rows)
 * balance themselves.  body(task, worker) must not throw; worker < threads
 * indexes scratch that the caller prepared beforehand. */
#ifndef TESQA_MATRIX_PARALLEL_H
#define TESQA_MATRIX_PARALLEL_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tesqa_matrix {

template <class Body> void parallel_for(int64_t tasks, int threads, Body body)
{
    std::atomic<int64_t> next(0);
    auto work = [&](int worker) {
        for (int64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < tasks;)
            body(k, worker);
    };
    const int64_t helpers = std::min<int64_t>(threads, tasks) - 1;
    std::vector<std::thread> pool;
    for (int64_t t = 0; t < helpers; ++t) {
        try {
            pool.emplace_back(work, static_cast<int>(t + 1));
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0);
    for (auto &th : pool)
        th.join();
}

} // namespace tesqa_matrix

#endif
