// Tesqa.dll driven the way a Windows host drives it: LoadLibrary by path,
// GetProcAddress by exact name or by ordinal, the five addresses, FreeLibrary.
//
//   dll_test <path of Tesqa.dll> names|values|regimes|boundary|threads|reload
//
// The reference is compiled into this program with the same toolchain and
// the same numerical flags, so it calls the same exp and log as the DLL and
// the operation order fixes every bit.  Those are x87 code: the library runs
// them at 64-bit precision whatever the caller's setting, and the reference
// gets the same from the MinGW start-up of this program's main thread (and
// from the threads that set it).  The closed forms hold within a
// tolerance only: MinGW's exp and log are not glibc's, so no expected bit
// pattern is carried over from a Linux run.
#include <windows.h>

#include <fenv.h>
#include <io.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <xmmintrin.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "reference.h"
#include "tesqa.h"

namespace {

using ref::Kernel;

int failures = 0;

void check(bool ok, const char *file, int line, const char *expr, const char *fmt = nullptr, ...)
{
    if (ok)
        return;
    ++failures;
    fprintf(stderr, "%s:%d: FAIL: %s", file, line, expr);
    if (fmt) {
        fputs(": ", stderr);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
    fputc('\n', stderr);
}

#define CHECK(cond, ...) check(bool(cond), __FILE__, __LINE__, #cond, ##__VA_ARGS__)

using cases::bits;
using cases::FpControl;
using cases::fp_control;
using cases::same_bits;

bool within(double got, double want, double tolerance)
{
    return fabs(got - want) <= tolerance;
}

const Kernel all_kernels[] = {Kernel::hypercube, Kernel::snpgrid, Kernel::snphamming};

struct Export {
    const char *name;
    WORD ordinal;
};
const Export exports[] = {{"hypercube_", 1}, {"snpgrid_", 2}, {"snphamming_", 3}};

// The export (and ordinal - 1) of each kernel.
int index_of(Kernel k)
{
    return k == Kernel::hypercube ? 0 : k == Kernel::snpgrid ? 1 : 2;
}

const char *name_of(Kernel k)
{
    return exports[index_of(k)].name;
}

std::string dll_path;

struct Library {
    HMODULE handle;
    tesqa_kernel_fn *routines[3] = {};

    Library() : handle(LoadLibraryA(dll_path.c_str()))
    {
        if (!handle) {
            fprintf(stderr, "LoadLibrary(%s) failed: error %lu\n", dll_path.c_str(), GetLastError());
            ExitProcess(2);
        }
        for (int i = 0; i < 3; ++i) {
            routines[i] = reinterpret_cast<tesqa_kernel_fn *>(
                reinterpret_cast<void *>(GetProcAddress(handle, exports[i].name)));
            if (!routines[i]) {
                fprintf(stderr, "GetProcAddress(%s) failed\n", exports[i].name);
                ExitProcess(2);
            }
        }
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    ~Library() { FreeLibrary(handle); }

    tesqa_kernel_fn *routine(Kernel k) const
    {
        return routines[index_of(k)];
    }

    double call(Kernel k, int32_t n, const int32_t *x, const int32_t *y, double beta) const
    {
        double value = 0.0;
        routine(k)(&n, x, y, &beta, &value);
        return value;
    }
};

const double inf = INFINITY;

// ---------------------------------------------------------------- names

void test_names()
{
    const Library lib;
    for (const Export &e : exports) {
        const FARPROC by_name = GetProcAddress(lib.handle, e.name);
        const FARPROC by_ordinal = GetProcAddress(lib.handle, MAKEINTRESOURCEA(e.ordinal));
        CHECK(by_name != nullptr, "%s", e.name);
        CHECK(by_ordinal == by_name, "%s is not ordinal %u", e.name, unsigned(e.ordinal));
    }
    for (const char *name : {"hypercube", "snpgrid", "snphamming", "HYPERCUBE_", "SNPGRID_",
                             "SNPHAMMING_", "Hypercube_", "hypercube__", "HYPERCUBE", "DllMain",
                             "DllMainCRTStartup"})
        CHECK(GetProcAddress(lib.handle, name) == nullptr, "%s is found", name);
    for (WORD ordinal : {0, 4, 5})
        CHECK(GetProcAddress(lib.handle, MAKEINTRESOURCEA(ordinal)) == nullptr,
              "ordinal %u is found", unsigned(ordinal));
}

// ---------------------------------------------------------------- values

using cases::betas;
using cases::Pair;
using cases::pairs;

void test_values()
{
    const Library lib;
    for (const Pair &p : pairs)
        for (double beta : betas)
            for (Kernel k : all_kernels) {
                const int32_t n = int32_t(p.x.size());
                const double want = ref::value(k, p.x.data(), p.y.data(), n, beta);
                const double got = lib.call(k, n, p.x.data(), p.y.data(), beta);
                const double swapped = lib.call(k, n, p.y.data(), p.x.data(), beta);
                CHECK(same_bits(got, want), "%s n=%d x0=%d y0=%d beta=%g: %a, want %a",
                      name_of(k), n, p.x[0], p.y[0], beta, got, want);
                CHECK(same_bits(swapped, want), "%s swapped, beta=%g", name_of(k), beta);
            }
    for (int32_t n : {0, -1, INT32_MIN})
        for (double beta : betas)
            for (Kernel k : all_kernels)
                CHECK(same_bits(lib.call(k, n, nullptr, nullptr, beta),
                                ref::value(k, nullptr, nullptr, 0, beta)),
                      "%s n=%d beta=%g", name_of(k), n, beta);

    // Lengths around the vector widths and the grid strip, misaligned.
    std::mt19937_64 rng(20261221);
    std::vector<int32_t> lengths;
    for (int32_t n = 1; n <= 70; ++n)
        lengths.push_back(n);
    for (int32_t n : {127, 128, 129, 1023, 1024, 1025, 2049, 5000})
        lengths.push_back(n);
    for (int32_t n : lengths) {
        const size_t off_x = rng() % 4, off_y = rng() % 4;
        std::vector<int32_t> bx(size_t(n) + off_x), by(size_t(n) + off_y);
        int32_t *x = bx.data() + off_x, *y = by.data() + off_y;
        for (int32_t i = 0; i < n; ++i) {
            x[i] = rng() % 5 ? int32_t(rng() % 3) : int32_t(uint32_t(rng()));
            y[i] = rng() % 4 ? x[i] : int32_t(rng() % 3);
        }
        for (double beta : {1e-9, 0.05, 0.6931471805599453, 3.0})
            for (Kernel k : all_kernels)
                CHECK(same_bits(lib.call(k, n, x, y, beta), ref::value(k, x, y, n, beta)),
                      "%s n=%d beta=%g", name_of(k), n, beta);
    }

    // Closed forms.
    const double ln2 = log(2.0), ln3 = log(3.0);
    const int32_t zeros[40] = {};
    int32_t ones[40];
    for (int32_t &v : ones)
        v = 1;
    auto mismatch = [&](Kernel k, int32_t d, double beta) {
        return lib.call(k, d, zeros, ones, beta);
    };
    for (double beta : {0.01, 0.5, 1.0, 4.0}) {
        // 1 - exp(-2 beta) cancels: a few ulps over 2 beta of relative error.
        const double got = mismatch(Kernel::hypercube, 1, beta);
        CHECK(within(got, tanh(beta), 1e-14 / beta * tanh(beta)), "tanh(%g): %.17g", beta, got);
    }
    for (int32_t d : {0, 1, 2, 7, 40}) {
        const double half = ldexp(1.0, -d), quarter = ldexp(1.0, -2 * d), third = pow(3.0, -d);
        CHECK(within(mismatch(Kernel::hypercube, d, ln3 / 2), half, half * 1e-13), "d=%d", d);
        CHECK(within(mismatch(Kernel::hypercube, d, ln2 / 2), third, third * 1e-13), "d=%d", d);
        CHECK(within(mismatch(Kernel::snphamming, d, 2 * ln2 / 3), half, half * 1e-13), "d=%d", d);
        CHECK(within(mismatch(Kernel::snphamming, d, ln2 / 3), quarter, quarter * 1e-13), "d=%d", d);
    }
    // The grid kernel at beta = ln 2, whose factors are ratios of small integers.
    for (const cases::GridCase &c : cases::grid_at_ln2) {
        const double got =
            lib.call(Kernel::snpgrid, int32_t(c.x.size()), c.x.data(), c.y.data(), ln2);
        CHECK(within(got, c.want, c.want * 1e-14), "x0=%d y0=%d: %.17g, want %.17g", c.x[0],
              c.y[0], got, c.want);
    }
}

// ---------------------------------------------------------------- regimes

// The results that IEEE 754 and the special values of exp and log fix
// exactly, whatever the last bits of the maths library.
void test_regimes()
{
    const Library lib;
    const int32_t x[] = {0, 0, 1, 2}, y[] = {1, 2, 1, 0}, ends[] = {0, 2, 2, 0};
    for (Kernel k : all_kernels) {
        for (double beta : {38.0, 1e10, inf})
            CHECK(lib.call(k, 4, x, y, beta) == 1.0, "%s plateau beta=%g", name_of(k), beta);
        if (k != Kernel::snpgrid)
            CHECK(lib.call(k, 4, x, x, 0.3) == 1.0, "%s identical", name_of(k));
        CHECK(lib.call(k, 4, ends, ends, 0.3) == 1.0, "%s identical end states", name_of(k));
        CHECK(lib.call(k, 0, nullptr, nullptr, 0.5) == 1.0, "%s no loci", name_of(k));
        for (double beta : {0.0, -0.0})
            CHECK(isnan(lib.call(k, 0, nullptr, nullptr, beta)), "%s n=0 beta=%g", name_of(k), beta);
        for (double beta : {-0.25, -inf, double(NAN)})
            CHECK(isnan(lib.call(k, 4, x, y, beta)), "%s beta=%g", name_of(k), beta);
    }
    // beta = 0: mismatches give +0 (one step and two steps for the grid).
    for (Kernel k : {Kernel::hypercube, Kernel::snphamming}) {
        const double v = lib.call(k, 4, x, y, 0.0);
        CHECK(v == 0.0 && !signbit(v), "%s beta=0: %g", name_of(k), v);
    }
    CHECK(lib.call(Kernel::snpgrid, 2, x, y, 0.0) == 0.0);
    const int32_t gx[] = {0, 1}, gy[] = {1, 1};
    CHECK(isnan(lib.call(Kernel::snpgrid, 2, gx, gy, 0.0)));
    // Underflow: subnormal near 1e-320 at 32 mismatches, +0 at 33.
    const int32_t zeros[33] = {};
    int32_t ones[33];
    for (int32_t &v : ones)
        v = 1;
    const double sub = lib.call(Kernel::hypercube, 32, zeros, ones, 1e-10);
    CHECK(sub > 0.0 && sub < 2.2250738585072014e-308, "%a", sub);
    const double under = lib.call(Kernel::hypercube, 33, zeros, ones, 1e-10);
    CHECK(under == 0.0 && !signbit(under), "%a", under);
    // 500 loci two steps apart at ln 2: t is below -745.
    const std::vector<int32_t> z(500, 0), t(500, 2);
    CHECK(lib.call(Kernel::snpgrid, 500, z.data(), t.data(), log(2.0)) == 0.0);
}

// ---------------------------------------------------------------- boundary

void set_fp_control(unsigned short x87, unsigned mxcsr)
{
    __asm__ volatile("fldcw %0" : : "m"(x87));
    _mm_setcsr(mxcsr);
}

// A block whose end touches a page with no access at all.
class Guarded {
public:
    explicit Guarded(size_t bytes)
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        const size_t page = si.dwPageSize;
        pages_ = (bytes + page - 1) / page * page;
        base_ = static_cast<unsigned char *>(
            VirtualAlloc(nullptr, pages_ + page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + pages_, page, PAGE_NOACCESS, &old);
        data_ = base_ + pages_ - bytes;
    }
    ~Guarded() { VirtualFree(base_, 0, MEM_RELEASE); }
    void *data() const { return data_; }
    void seal() const
    {
        DWORD old;
        VirtualProtect(base_, pages_, PAGE_READONLY, &old);
    }

private:
    unsigned char *base_, *data_;
    size_t pages_;
};

void test_boundary()
{
    const Library lib;
    // value may be the address of beta.
    const int32_t vx[] = {0, 1, 2, 1, 2}, vy[] = {1, 1, 0, 2, 2};
    for (Kernel k : all_kernels)
        for (int32_t n : {5, 0}) {
            double beta = 0.7;
            lib.routine(k)(&n, vx, vy, &beta, &beta);
            CHECK(same_bits(beta, ref::value(k, vx, vy, n, 0.7)), "%s n=%d", name_of(k), n);
        }

    // Inputs on read-only pages that end at an inaccessible one: a read past
    // the n-th code, or a write to any input, faults.
    std::mt19937 rng(7);
    for (int32_t n : {1, 3, 4, 5, 8, 9, 17, 33, 1023, 1025, 4099}) {
        Guarded gx(size_t(n) * 4), gy(size_t(n) * 4), gargs(16);
        auto *x = static_cast<int32_t *>(gx.data());
        auto *y = static_cast<int32_t *>(gy.data());
        for (int32_t i = 0; i < n; ++i) {
            x[i] = int32_t(rng() % 3);
            y[i] = int32_t(rng() % 3);
        }
        auto *beta = static_cast<double *>(gargs.data());
        auto *count = reinterpret_cast<int32_t *>(static_cast<unsigned char *>(gargs.data()) + 12);
        *beta = 0.4;
        *count = n;
        gx.seal();
        gy.seal();
        gargs.seal();
        for (Kernel k : all_kernels) {
            double value = -1.0;
            lib.routine(k)(count, x, y, beta, &value);
            CHECK(same_bits(value, ref::value(k, x, y, n, 0.4)), "%s n=%d", name_of(k), n);
        }
    }

    const int32_t x[] = {0, 1, 2}, y[] = {2, 1, 0};
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        fesetround(mode);
        const FpControl before = fp_control();
        for (Kernel k : all_kernels)
            for (double beta : {0.0, -1.0, 0.5, inf, double(NAN)})
                lib.call(k, 3, x, y, beta);
        const FpControl after = fp_control();
        fesetround(FE_TONEAREST);
        CHECK(before == after, "rounding mode %d", mode);
    }
}

// ---------------------------------------------------------------- threads

struct Shared {
    const Library *lib;
    const std::vector<int32_t> *x, *y;
    const std::vector<uint64_t> *want;
};
const double thread_betas[] = {0.0, 1e-3, 0.3, 2.0, 40.0};

struct Worker {
    const Shared *shared;
    FpControl initial;
    int mismatches;
};

DWORD WINAPI work(void *arg)
{
    Worker &w = *static_cast<Worker *>(arg);
    w.initial = fp_control();
    if (!w.shared)
        return 0;
    const Shared &s = *w.shared;
    // The worker keeps the x87 control a new thread starts with (53-bit
    // precision), while the MinGW start-up gave the main thread 64 bits: the
    // library's values must not depend on it.
    const int32_t n = int32_t(s.x->size());
    for (int round = 0; round < 40; ++round) {
        size_t j = 0;
        for (Kernel k : all_kernels)
            for (double beta : thread_betas)
                w.mismatches += bits(s.lib->call(k, n, s.x->data(), s.y->data(), beta)) !=
                                (*s.want)[j++];
    }
    return 0;
}

// A thread with its x87 control set explicitly: every value of the table,
// the reference evaluated in the same thread, and whether any call changed
// the floating-point control.
struct Precision {
    const Library *lib;
    unsigned short x87;
    unsigned mxcsr;
    std::vector<uint64_t> values, reference;
    int changed;
};

DWORD WINAPI at_precision(void *arg)
{
    Precision &p = *static_cast<Precision *>(arg);
    set_fp_control(p.x87, p.mxcsr);
    // NaN sign and payload are not part of the result.
    auto result = [](double v) { return isnan(v) ? ~uint64_t(0) : bits(v); };
    const int32_t x[] = {0, 1, 2, 1, 0, 2}, y[] = {1, 1, 0, 2, 0, 1};
    for (double beta : betas)
        for (Kernel k : all_kernels) {
            const FpControl before = fp_control();
            p.values.push_back(result(p.lib->call(k, 6, x, y, beta)));
            p.changed += !(fp_control() == before);
            p.reference.push_back(result(ref::value(k, x, y, 6, beta)));
        }
    return 0;
}

void test_threads()
{
    // What a new thread starts with before the DLL is loaded: its thread
    // attach must not change that.
    Worker probe = {nullptr, {}, 0};
    HANDLE before = CreateThread(nullptr, 0, work, &probe, 0, nullptr);
    CHECK(before != nullptr && WaitForSingleObject(before, INFINITE) == WAIT_OBJECT_0);
    CloseHandle(before);

    const Library lib;
    std::mt19937 rng(11);
    const int32_t n = 20011;
    std::vector<int32_t> x(n), y(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i] = int32_t(rng() % 3);
        y[i] = int32_t(rng() % 3);
    }
    std::vector<uint64_t> want;
    for (Kernel k : all_kernels)
        for (double beta : thread_betas)
            want.push_back(bits(lib.call(k, n, x.data(), y.data(), beta)));

    const Shared shared = {&lib, &x, &y, &want};
    const unsigned count = 8;
    Worker workers[count];
    HANDLE threads[count];
    for (unsigned t = 0; t < count; ++t) {
        workers[t] = {&shared, {}, 0};
        threads[t] = CreateThread(nullptr, 0, work, &workers[t], 0, nullptr);
        CHECK(threads[t] != nullptr, "CreateThread");
        if (!threads[t])
            ExitProcess(2);
    }
    CHECK(WaitForMultipleObjects(count, threads, TRUE, INFINITE) == WAIT_OBJECT_0);
    for (unsigned t = 0; t < count; ++t) {
        CloseHandle(threads[t]);
        CHECK(workers[t].initial == probe.initial, "thread %u started with another fp control", t);
        CHECK(workers[t].mismatches == 0, "thread %u: %d values differ", t, workers[t].mismatches);
    }

    // Control words that differ only in precision (53 and 64 bits), in two
    // rounding modes with MXCSR to match: the same bits from the library,
    // and at 64 bits the bits of the reference, which calls MinGW's exp and
    // log directly in the caller's rounding mode.
    const struct {
        unsigned short x87_53, x87_64;
        unsigned mxcsr;
    } modes[] = {{0x027f, 0x037f, 0x1f80}, {0x0a7f, 0x0b7f, 0x5f80}};
    for (const auto &mode : modes) {
        Precision runs[2] = {{&lib, mode.x87_53, mode.mxcsr, {}, {}, 0},
                             {&lib, mode.x87_64, mode.mxcsr, {}, {}, 0}};
        for (Precision &p : runs) {
            HANDLE t = CreateThread(nullptr, 0, at_precision, &p, 0, nullptr);
            CHECK(t != nullptr && WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0);
            if (t)
                CloseHandle(t);
            CHECK(p.changed == 0, "x87 control %#x: %d calls changed the fp control",
                  unsigned(p.x87), p.changed);
        }
        CHECK(runs[0].values == runs[1].values, "x87 control %#x and %#x give other bits",
              unsigned(mode.x87_53), unsigned(mode.x87_64));
        CHECK(runs[1].values == runs[1].reference, "x87 control %#x: not the reference",
              unsigned(mode.x87_64));
    }
}

// ---------------------------------------------------------------- reload

// Load, call every regime, FreeLibrary, load again: the module really goes
// away, the values are the same every time, loading leaves the floating-point
// control as it was, and nothing reaches stdout or stderr.
void test_reload()
{
    const std::string base = dll_path.substr(dll_path.find_last_of("/\\:") + 1);
    const int32_t x[] = {0, 1, 2, 1}, y[] = {1, 1, 0, 2};
    fflush(stdout);
    fflush(stderr);
    FILE *capture = tmpfile();
    if (!capture) {
        fputs("tmpfile failed\n", stderr);
        ExitProcess(2);
    }
    const int saved_out = _dup(1), saved_err = _dup(2);
    _dup2(_fileno(capture), 1);
    _dup2(_fileno(capture), 2);

    // Loading and unloading happen under a control unlike the MinGW
    // start-up's (53-bit precision, rounding upward), so a runtime that reset
    // it would show; the calls run in the usual one.
    const FpControl usual = fp_control();
    const unsigned short odd_x87 = 0x0a7f;
    const unsigned odd_mxcsr = 0x5f80;
    std::vector<std::vector<uint64_t>> loads;
    bool found = true, unloaded = true, fp_kept = true;
    for (int load = 0; load < 3; ++load) {
        set_fp_control(odd_x87, odd_mxcsr);
        const FpControl before = fp_control();
        auto lib = std::make_unique<Library>();
        fp_kept = fp_kept && fp_control() == before;
        set_fp_control(usual.x87, usual.mxcsr);
        found = found && GetModuleHandleA(base.c_str()) == lib->handle;
        std::vector<uint64_t> values;
        for (Kernel k : all_kernels)
            for (double beta : {0.0, -0.5, 1e-12, 0.5, 40.0, inf, double(NAN)})
                for (int32_t n : {4, 0, -3})
                    values.push_back(bits(lib->call(k, n, x, y, beta)));
        loads.push_back(values);
        set_fp_control(odd_x87, odd_mxcsr);
        lib.reset();
        fp_kept = fp_kept && fp_control() == before;
        set_fp_control(usual.x87, usual.mxcsr);
        // Nothing else holds the module, so FreeLibrary unmapped it.
        unloaded = unloaded && GetModuleHandleA(base.c_str()) == nullptr;
    }

    fflush(stdout);
    fflush(stderr);
    const long written = ftell(capture);
    _dup2(saved_out, 1);
    _dup2(saved_err, 2);
    _close(saved_out);
    _close(saved_err);
    fclose(capture);
    CHECK(written == 0L, "the library wrote %ld bytes", written);
    CHECK(found, "%s not found by its name while loaded", base.c_str());
    CHECK(unloaded, "%s still loaded after FreeLibrary", base.c_str());
    CHECK(fp_kept, "loading or unloading changed the floating-point control");
    CHECK(loads[0] == loads[1] && loads[0] == loads[2], "values differ between loads");
}

} // namespace

int main(int argc, char **argv)
{
    struct Group {
        const char *name;
        void (*run)();
    };
    const Group groups[] = {{"names", test_names},       {"values", test_values},
                            {"regimes", test_regimes},   {"boundary", test_boundary},
                            {"threads", test_threads},   {"reload", test_reload}};
    if (argc != 3) {
        fprintf(stderr, "usage: %s TESQA_DLL GROUP\n", argv[0]);
        return 2;
    }
    dll_path = argv[1];
    for (const Group &g : groups)
        if (strcmp(argv[2], g.name) == 0) {
            g.run();
            printf("%s: %s\n", g.name, failures ? "FAILED" : "ok");
            return failures ? 1 : 0;
        }
    fprintf(stderr, "unknown group %s\n", argv[2]);
    return 2;
}
