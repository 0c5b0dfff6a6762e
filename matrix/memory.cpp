/* The memory budget (memory.h) and tesqa_memory_budget: Linux's limits as
 * the kernel states them (cgroups, rlimits), Windows' through
 * GlobalMemoryStatusEx and the job object, physical memory elsewhere. */
#include "memory.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#if defined(__linux__)
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>
#elif defined(_WIN32)
// Has to come before psapi.h, which reads it to choose the name that GetProcessMemoryInfo is
// linked under.
#define PSAPI_VERSION 2 /* GetProcessMemoryInfo from kernel32, no psapi.dll */
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include "genotypes.h"
#include "request.h"
#include "tesqa_files.h"

namespace tesqa_matrix {

#if defined(__linux__)

namespace {

// Takes the first word of a limit file as a decimal byte count. An absent or empty file, "max", a
// number too large for the type or trailing characters give false and leave value as it was, so
// the caller treats that file as setting no limit.
bool read_limit(const std::string &file, uint64_t &value)
{
    std::ifstream f(file);
    std::string word;
    if (!(f >> word) || word == "max")
        return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so a stale
    // value would reject a good number.
    errno = 0;
    const unsigned long long v = strtoull(word.c_str(), &end, 10);
    if (errno || *end)
        return false;
    value = v;
    return true;
}

/* The cgroup's own limit and those of its ancestors, as far as they are
 * visible under the mount. */
void cgroup_limits(Budget &b)
{
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        // A line reads id:controllers:path. Only the first two colons split it, so a path may hold
        // more. "0::/a/b" gives no controllers, the mark of cgroup v2, and the path "/a/b".
        const size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos)
            continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path = line.substr(c2 + 1);
        std::string root;
        std::vector<std::string> files;
        if (controllers.empty()) {
            /* memory.high too: past it the kernel throttles the group and
             * reclaims its pages, which a run of this size should not ask. */
            root = "/sys/fs/cgroup";
            files = {"memory.max", "memory.high"};
        } else {
            std::stringstream list(controllers);
            std::string one;
            bool memory = false;
            // Compares whole names, since v1 can list several controllers on one hierarchy, as in
            // "cpu,memory".
            while (std::getline(list, one, ','))
                memory = memory || one == "memory";
            if (!memory)
                continue;
            root = "/sys/fs/cgroup/memory";
            files = {"memory.limit_in_bytes"};
        }
        // An ancestor's limit binds its descendants too, so the walk goes up to the root: "/a/b",
        // "/a", then "/", which adds nothing to root. Only a strictly smaller value replaces the
        // budget, so source names the tightest limit found. Unlimited v1 groups report a huge
        // number instead of "max", which loses to the physical memory normally in b already.
        for (;;) {
            for (const std::string &file : files) {
                const std::string name = root + (path == "/" ? "" : path) + "/" + file;
                uint64_t v;
                if (read_limit(name, v) && v < b.bytes) {
                    b.bytes = v;
                    b.source = "the limit in " + name;
                }
            }
            if (path.empty() || path == "/")
                break;
            path = path.substr(0, path.rfind('/'));
            if (path.empty())
                path = "/";
        }
    }
}

} // namespace

namespace {

/* Bytes of the process: its address space (`which` 0) or resident set (1). */
uint64_t process_bytes(int which)
{
    // statm counts in pages, the first two fields being the total size and the resident set. If
    // they cannot be read, the process is taken to hold nothing.
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(f >> size >> resident))
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return (which ? resident : size) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

} // namespace

// An explicit mib skips all detection. Otherwise the budget starts at physical memory and each
// further limit replaces it only when strictly smaller, keeping bytes and source in step. What the
// process holds is reported in in_use and not subtracted from bytes.
Budget memory_budget(int64_t mib, int threads)
{
    if (mib > 0) {
        Budget b{static_cast<uint64_t>(mib) << 20, "--memory"};
        b.in_use = process_bytes(1);
        return b;
    }
    Budget b{UINT64_MAX, "no limit found"};
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        b.bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
        b.source = "the machine's memory";
    }
    cgroup_limits(b);
    // RLIMIT_AS goes first, so an equal RLIMIT_DATA does not displace it and the address space
    // accounting below still applies.
    for (int r : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit lim;
        if (getrlimit(r, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < b.bytes) {
            b.bytes = lim.rlim_cur;
            b.source = r == RLIMIT_AS ? "ulimit -v" : "ulimit -d";
        }
    }
    b.in_use = process_bytes(1);
    // The source text doubles as the flag for RLIMIT_AS being the tightest limit, so it must match
    // the string set in the loop above.
    if (b.source == "ulimit -v") {
        /* Address space, not memory: what is mapped already, and every
         * further thread maps its stack and may map a malloc arena of 64
         * MiB (glibc makes at most 8 per core), touched or not. */
        b.in_use = process_bytes(0);
        if (threads > 0) {
            struct rlimit stack;
            // An unlimited or unreadable stack limit is reckoned as 8 MiB per thread.
            const uint64_t stack_bytes = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                                             ? static_cast<uint64_t>(stack.rlim_cur)
                                             : 8ull << 20;
            const long cores = sysconf(_SC_NPROCESSORS_ONLN);
            const uint64_t arenas = std::min<uint64_t>(static_cast<uint64_t>(threads),
                                                       8 * static_cast<uint64_t>(cores > 0 ? cores : 1));
            // For 4 threads with 8 MiB stacks on one core, arenas is min(4, 8) = 4 and the reserve
            // 4 * 8 + 4 * 64 = 288 MiB, so a limit of 1024 MiB leaves 736.
            const uint64_t reserve = static_cast<uint64_t>(threads) * stack_bytes + arenas * (64ull << 20);
            // The values are unsigned: without the test, a reserve above the limit would wrap to
            // an enormous budget.
            b.bytes = b.bytes > reserve ? b.bytes - reserve : 0;
            b.source = "ulimit -v, less the address space of the run's " + std::to_string(threads) + " threads";
        }
    }
    return b;
}

#elif defined(_WIN32)

Budget memory_budget(int64_t mib, int)
{
    /* The job object limits committed memory; otherwise what the process
     * holds is its working set, as the resident set on Linux. */
    PROCESS_MEMORY_COUNTERS_EX counters;
    memset(&counters, 0, sizeof counters);
    // The size passed tells the call that the buffer is the extended structure, whose PrivateUsage
    // is needed below. When the call fails, in_use is reported as 0.
    const bool counted = GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                                              sizeof counters) != 0;
    if (mib > 0) {
        Budget b{static_cast<uint64_t>(mib) << 20, "--memory"};
        b.in_use = counted ? counters.WorkingSetSize : 0;
        return b;
    }
    Budget b{UINT64_MAX, "no limit found"};
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless dwLength is set beforehand.
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        b.bytes = status.ullTotalPhys;
        b.source = "the machine's memory";
    }
    b.in_use = counted ? counters.WorkingSetSize : 0;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
    memset(&job, 0, sizeof job);
    // A null job handle means the job this process runs in. Outside a job the call fails and
    // physical memory stands.
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        const DWORD flags = job.BasicLimitInformation.LimitFlags;
        const struct {
            DWORD flag;
            uint64_t bytes;
            const char *source;
        } limits[] = {
            {JOB_OBJECT_LIMIT_PROCESS_MEMORY, job.ProcessMemoryLimit, "the job object's limit of a process's memory"},
            {JOB_OBJECT_LIMIT_JOB_MEMORY, job.JobMemoryLimit, "the job object's limit of its processes' memory"},
        };
        // A limit field counts only when its flag is set. When one becomes the budget, in_use
        // changes from the working set to PrivateUsage, the committed bytes, so that both figures
        // measure the same thing.
        for (const auto &limit : limits)
            if ((flags & limit.flag) && limit.bytes < b.bytes) {
                b.bytes = limit.bytes;
                b.source = limit.source;
                b.in_use = counted ? counters.PrivateUsage : 0;
            }
    }
    return b;
}

#else

// Here in_use keeps its default of 0, and without the sysconf names the budget stays at
// UINT64_MAX.
Budget memory_budget(int64_t mib, int)
{
    if (mib > 0)
        return Budget{static_cast<uint64_t>(mib) << 20, "--memory"};
    Budget b{UINT64_MAX, "no limit found"};
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
        b.bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
        b.source = "the machine's memory";
    }
#endif
    return b;
}

#endif

} // namespace tesqa_matrix

// The C entry to memory_budget, with threads <= 0 resolved to every core first. bytes is required,
// while a null source or a size of 0 just skips the text.
extern "C" TESQA_MATRIX_API int tesqa_memory_budget(int64_t mib, int threads, uint64_t *bytes, char *source, size_t size)
{
    return tesqa_matrix::guarded(nullptr, [&] {
        if (!bytes)
            throw tesqa_matrix::Failure("bytes: null", TESQA_EINVAL);
        const tesqa_matrix::Budget b = tesqa_matrix::memory_budget(mib, tesqa_matrix::resolve_threads(threads));
        *bytes = b.bytes;
        if (source && size) {
            // Cuts the text to leave room for the terminator: with size 8, "ulimit -v" is stored
            // as "ulimit " and a zero byte. size is not 0 here, so size - 1 cannot wrap.
            const size_t n = std::min(b.source.size(), size - 1);
            memcpy(source, b.source.data(), n);
            source[n] = 0;
        }
    });
}
