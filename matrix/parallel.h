/* The one threading primitive of the engine: a shared counter that workers
 * draw task numbers from, so uneven tasks (diagonal tiles, general rows)
 * balance themselves.  body(task, worker) must not throw; worker < threads
 * indexes scratch that the caller prepared beforehand.
 *
 * A run that makes many parallel passes (a program reading a fileset slice
 * by slice, then counting) keeps one Pool for all of them: its threads are
 * started once and wait between passes, where each pass would otherwise
 * start and join its own (about a millisecond at 15 threads).  Calls
 * without a pool, like each call of the C API, start their threads. */
#ifndef TESQA_MATRIX_PARALLEL_H
#define TESQA_MATRIX_PARALLEL_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tesqa_matrix {

class Pool {
public:
    /* Up to threads - 1 waiting threads (fewer when no more can start);
     * the caller of run() is always the first worker. */
    explicit Pool(int threads)
    {
        for (int t = 1; t < threads; ++t) {
            try {
                helpers_.emplace_back([this, t] { serve(t); });
            } catch (const std::system_error &) {
                break;
            }
        }
    }
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto &th : helpers_)
            th.join();
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    /* False when the pool is in a pass already (a body that itself runs a
     * pass): the caller then starts threads of its own. */
    template <class Body> bool run(int64_t tasks, int threads, Body &body)
    {
        const Job job{tasks, &call<Body>, &body};
        std::unique_lock<std::mutex> hold(lock_);
        if (busy_)
            return false;
        busy_ = true;
        job_ = job;
        next_.store(0, std::memory_order_relaxed);
        const int64_t want = std::min<int64_t>(std::min<int64_t>(threads, tasks), 1 + static_cast<int64_t>(helpers_.size()));
        taking_ = static_cast<int>(want) - 1;
        running_ = taking_;
        ++generation_;
        hold.unlock();
        if (taking_ > 0)
            wake_.notify_all();
        work(0);
        hold.lock();
        done_.wait(hold, [this] { return running_ == 0; });
        busy_ = false;
        return true;
    }

private:
    struct Job {
        int64_t tasks;
        void (*fn)(void *body, int64_t task, int worker);
        void *body;
    };
    template <class Body> static void call(void *body, int64_t task, int worker)
    {
        (*static_cast<Body *>(body))(task, worker);
    }
    void work(int worker)
    {
        for (int64_t k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < job_.tasks;)
            job_.fn(job_.body, k, worker);
    }
    void serve(int worker)
    {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            if (worker > taking_)
                continue;
            hold.unlock();
            work(worker);
            hold.lock();
            if (--running_ == 0)
                done_.notify_one();
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    Job job_{0, nullptr, nullptr};
    std::atomic<int64_t> next_{0};
    uint64_t generation_ = 0;
    int taking_ = 0, running_ = 0;
    bool busy_ = false, stop_ = false;
};

/* How many workers a pass may use, and the run's pool when it has one.
 * Converts from and to the plain count, so that the count alone still
 * serves wherever no pool is kept. */
struct Workers {
    int threads;
    Pool *pool = nullptr;
    Workers(int threads_) : threads(threads_) {}
    Workers(int threads_, Pool *pool_) : threads(threads_), pool(pool_) {}
    operator int() const { return threads; }
};

template <class Body> void parallel_for(int64_t tasks, Workers workers, Body body)
{
    const int threads = workers.threads;
    if (workers.pool && std::min<int64_t>(threads, tasks) > 1 && workers.pool->run(tasks, threads, body))
        return;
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
