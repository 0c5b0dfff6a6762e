/* The one timing rule of the engine's benchmarks: a case's time is the best
 * of a few repetitions, the run least disturbed by the rest of the machine. */
#ifndef TESQA_BENCH_TIMING_H
#define TESQA_BENCH_TIMING_H

#include <chrono>
#include <functional>

inline double best_seconds(int repetitions, const std::function<void()> &run)
{
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        best = dt.count() < best ? dt.count() : best;
    }
    return best;
}

#endif
