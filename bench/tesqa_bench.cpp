// Time per call of the three routines, loaded from the built library as a
// host loads it, beside baselines run in the same process on the same
// vectors:
//   read        a streaming read of both vectors (a sum over every code),
//   fused       the three grid counts in one pass, without scratch,
//   heap        the grid kernel's malloc and free calls alone, same sizes,
//   plain_*     the straightforward forms: one plain loop for the mismatch
//               count; five full passes over two full-size heap blocks for
//               the grid counts; each followed by the same value arithmetic,
//   alone_*     at n = 0, the routine's own exp/log (and malloc/free) calls
//               made directly.
// Every case also reports the minor page faults per call.  After the runs a
// table of ratios is printed; only ratios measured in one run mean anything
// on a shared machine.
//
// The library path is the first non-option argument, else TESQA_LIBRARY,
// else the library of this build tree.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "count.h" // the vector operations, for the read
#include "kernel_value.h"

namespace {

constexpr int64_t kSizes[] = {10, 1000, 10000, 100000, 1000000, 10000000};
// A beta at which the mid-size cases give values that are neither 0 nor 1,
// as a host would choose it; an exp that underflows takes a slower path.
constexpr double kBeta = 3.0;

struct Vectors {
    std::vector<int32_t> x, y;
};

const Vectors &vectors()
{
    static const Vectors v = [] {
        Vectors r;
        const size_t n = size_t(kSizes[sizeof kSizes / sizeof kSizes[0] - 1]);
        std::mt19937 rng(2024);
        r.x.resize(n);
        r.y.resize(n);
        for (size_t i = 0; i < n; ++i) {
            r.x[i] = int32_t(rng() % 3);
            r.y[i] = int32_t(rng() % 3);
        }
        return r;
    }();
    return v;
}

host::Library *library = nullptr;

// --- baselines, compiled with the library's own flags --------------------

// The read at the rate the hardware allows: the widest vectors this build may
// use, four per iteration into two accumulators, as the mismatch count does
// with its compare taken out.
__attribute__((noinline)) uint32_t stream_read(const int32_t *x, const int32_t *y, size_t n)
{
    uint32_t acc = 0;
    size_t i = 0;
#if defined(TESQA_SIMD)
    using namespace tesqa::simd;
    const size_t L = kLanes;
    vec a0 = zero(), a1 = zero();
    for (; i + 4 * L <= n; i += 4 * L) {
        a0 = add(a0, add(load(x + i), load(y + i)));
        a1 = add(a1, add(load(x + i + L), load(y + i + L)));
        a0 = add(a0, add(load(x + i + 2 * L), load(y + i + 2 * L)));
        a1 = add(a1, add(load(x + i + 3 * L), load(y + i + 3 * L)));
    }
    for (; i + L <= n; i += L)
        a0 = add(a0, add(load(x + i), load(y + i)));
    acc = sum(add(a0, a1));
#endif
    for (; i < n; ++i)
        acc += uint32_t(x[i]) + uint32_t(y[i]);
    return acc;
}

struct Counts3 {
    uint32_t m, s1, s2;
};

__attribute__((noinline)) Counts3 fused_grid(const int32_t *x, const int32_t *y, size_t n)
{
    uint32_t m = 0, s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = uint32_t(x[i]) * uint32_t(y[i]);
        const uint32_t d = uint32_t(x[i]) - uint32_t(y[i]);
        const uint32_t a = (d & 0x80000000u) ? 0u - d : d;
        m += p == 1u;
        s1 += a == 1u;
        s2 += a == 2u;
    }
    return {m, s1, s2};
}

template <int K>
__attribute__((noinline)) double plain_mismatch(int32_t n, const int32_t *x, const int32_t *y,
                                                double beta)
{
    int32_t d = 0;
    for (int32_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            ++d;
    return tesqa::mismatch_value(K, d, beta);
}

// The two blocks of a grid call, taken and given back untouched: what the
// host's allocator alone costs at this n.
__attribute__((noinline)) void *heap_only(int32_t n)
{
    const size_t bytes = n > 0 ? size_t(n) * 4 : 1;
    void *adiff = malloc(bytes);
    void *prod = malloc(bytes);
    benchmark::DoNotOptimize(prod);
    benchmark::DoNotOptimize(adiff);
    free(prod);
    free(adiff);
    return prod;
}

__attribute__((noinline)) double plain_grid(int32_t n, const int32_t *x, const int32_t *y,
                                            double beta)
{
    const size_t bytes = n > 0 ? size_t(n) * 4 : 1;
    auto *adiff = static_cast<uint32_t *>(malloc(bytes));
    auto *prod = static_cast<uint32_t *>(malloc(bytes));
    int32_t m = 0, s1 = 0, s2 = 0;
    for (int32_t i = 0; i < n; ++i)
        prod[i] = uint32_t(x[i]) * uint32_t(y[i]);
    for (int32_t i = 0; i < n; ++i)
        m += prod[i] == 1u;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t d = uint32_t(x[i]) - uint32_t(y[i]);
        adiff[i] = (d & 0x80000000u) ? 0u - d : d;
    }
    for (int32_t i = 0; i < n; ++i)
        s1 += adiff[i] == 1u;
    for (int32_t i = 0; i < n; ++i)
        s2 += adiff[i] == 2u;
    const double value = tesqa::grid_value(s1, m, s2, beta);
    free(prod);
    free(adiff);
    return value;
}

// --- the cases ------------------------------------------------------------

long minor_faults()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

template <class F>
void measure(benchmark::State &state, int64_t n, F call)
{
    const long faults = minor_faults();
    for (auto _ : state)
        call();
    const double calls = double(state.iterations());
    state.counters["faults/call"] = double(minor_faults() - faults) / calls;
    if (n > 0)
        state.counters["ns/locus"] = benchmark::Counter(
            double(n) * calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // kInvert of a rate gives seconds per locus; the console scales it.
}

void routine_case(benchmark::State &state, const char *name)
{
    tesqa_kernel_fn *f = library->find(name);
    const int32_t n = int32_t(state.range(0));
    const Vectors &v = vectors();
    const double beta = kBeta;
    double value = 0;
    measure(state, n, [&] {
        f(&n, v.x.data(), v.y.data(), &beta, &value);
        benchmark::DoNotOptimize(value);
        benchmark::ClobberMemory();
    });
}

template <class F>
void baseline_case(benchmark::State &state, F body)
{
    const int32_t n = int32_t(state.range(0));
    const Vectors &v = vectors();
    measure(state, n, [&] {
        auto r = body(n, v.x.data(), v.y.data());
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    });
}

void register_cases()
{
    for (int64_t n : kSizes) {
        benchmark::RegisterBenchmark("read", [](benchmark::State &s) {
            baseline_case(s, [](int32_t n, const int32_t *x, const int32_t *y) {
                return stream_read(x, y, size_t(n));
            });
        })->Arg(n);
        benchmark::RegisterBenchmark("fused", [](benchmark::State &s) {
            baseline_case(s, [](int32_t n, const int32_t *x, const int32_t *y) {
                return fused_grid(x, y, size_t(n)).m;
            });
        })->Arg(n);
        benchmark::RegisterBenchmark("heap", [](benchmark::State &s) {
            baseline_case(s, [](int32_t n, const int32_t *, const int32_t *) {
                return heap_only(n);
            });
        })->Arg(n);
        benchmark::RegisterBenchmark("plain_mismatch", [](benchmark::State &s) {
            baseline_case(s, [](int32_t n, const int32_t *x, const int32_t *y) {
                return plain_mismatch<2>(n, x, y, kBeta);
            });
        })->Arg(n);
        benchmark::RegisterBenchmark("plain_grid", [](benchmark::State &s) {
            baseline_case(s, [](int32_t n, const int32_t *x, const int32_t *y) {
                return plain_grid(n, x, y, kBeta);
            });
        })->Arg(n);
        for (const char *name : {"hypercube_", "snphamming_", "snpgrid_"})
            benchmark::RegisterBenchmark(name, routine_case, name)->Arg(n);
    }
    // No loci: what is left is the fixed work around the library calls.
    for (const char *name : {"hypercube_", "snphamming_", "snpgrid_"})
        benchmark::RegisterBenchmark(name, routine_case, name)->Arg(0);
    benchmark::RegisterBenchmark("alone_hypercube", [](benchmark::State &s) {
        baseline_case(s, [](int32_t, const int32_t *, const int32_t *) {
            return tesqa::mismatch_value(2, 0, kBeta);
        });
    })->Arg(0);
    benchmark::RegisterBenchmark("alone_snphamming", [](benchmark::State &s) {
        baseline_case(s, [](int32_t, const int32_t *, const int32_t *) {
            return tesqa::mismatch_value(3, 0, kBeta);
        });
    })->Arg(0);
    benchmark::RegisterBenchmark("alone_snpgrid", [](benchmark::State &s) {
        baseline_case(s, [](int32_t, const int32_t *, const int32_t *) {
            void *a = malloc(1);
            void *p = malloc(1);
            const double value = tesqa::grid_value(0, 0, 0, kBeta);
            free(p);
            free(a);
            return value;
        });
    })->Arg(0);
}

// --- the ratio table -------------------------------------------------------

// Keeps the console output and remembers, per case, the real time per call
// and the faults per call: the median when repetitions were asked for,
// otherwise the single run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Entry {
        double time = 0, faults = 0;
        bool from_median = false;
    };
    std::map<std::string, Entry> entries;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            const std::string key = r.run_name.str();
            Entry &e = entries[key];
            if (e.from_median && !median)
                continue;
            e.time = r.GetAdjustedRealTime();
            auto it = r.counters.find("faults/call");
            e.faults = it == r.counters.end() ? 0 : double(it->second);
            e.from_median = median;
        }
    }

    const Entry *find(const std::string &name, int64_t n) const
    {
        auto it = entries.find(name + "/" + std::to_string(n));
        return it == entries.end() ? nullptr : &it->second;
    }

    void print_table() const
    {
        auto ratio = [&](const char *a, const char *b, int64_t n, char *out,
                         const char *extra = nullptr) {
            const Entry *x = find(a, n), *y = find(b, n);
            const Entry *z = extra ? find(extra, n) : nullptr;
            const double base = y ? y->time + (z ? z->time : 0.0) : 0.0;
            if (x && y && (z || !extra) && base > 0)
                snprintf(out, 16, "%.2f", x->time / base);
            else
                snprintf(out, 16, "-");
        };
        printf("\nRatios of time per call, same run (median of repetitions if any)\n");
        printf("%9s %10s %12s %11s %11s %12s %11s %14s %12s\n", "n", "read ns/l", "hypercube_",
               "snphamming_", "snpgrid_", "snpgrid_", "grid faults", "plain_mismatch",
               "plain_grid");
        printf("%9s %10s %12s %11s %11s %12s %11s %14s %12s\n", "", "", "/read", "/read", "/fused",
               "/fused+heap", "per call", "/read", "/fused");
        for (int64_t n : kSizes) {
            char h[16], s[16], g[16], gh[16], pm[16], pg[16], rd[16] = "-", fl[16] = "-";
            ratio("hypercube_", "read", n, h);
            ratio("snphamming_", "read", n, s);
            ratio("snpgrid_", "fused", n, g);
            ratio("snpgrid_", "fused", n, gh, "heap");
            ratio("plain_mismatch", "read", n, pm);
            ratio("plain_grid", "fused", n, pg);
            if (const Entry *r = find("read", n))
                snprintf(rd, sizeof rd, "%.3f", r->time / double(n));
            if (const Entry *e = find("snpgrid_", n))
                snprintf(fl, sizeof fl, "%.1f", e->faults);
            printf("%9lld %10s %12s %11s %11s %12s %11s %14s %12s\n", (long long)n, rd, h, s, g, gh,
                   fl, pm, pg);
        }
        printf("\nn = 0: routine / its own exp, log (and malloc, free) calls made alone\n");
        for (const char *name : {"hypercube", "snphamming", "snpgrid"}) {
            char r[16];
            ratio((std::string(name) + "_").c_str(), (std::string("alone_") + name).c_str(), 0, r);
            printf("%12s_ %6s\n", name, r);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string path = argc > 1 ? argv[1] : "";
    if (path.empty()) {
        const char *env = getenv("TESQA_LIBRARY");
        path = env && *env ? env : TESQA_BENCH_LIBRARY;
    }
    std::unique_ptr<host::Library> lib;
    try {
        lib = std::make_unique<host::Library>(path);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    library = lib.get();
    printf("library: %s\n", path.c_str());
    vectors();
    register_cases();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
