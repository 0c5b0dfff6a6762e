/* The memory budget of a run: the bytes it may hold, where that limit
 * comes from, and what the process holds already.  Part of the engine, not
 * of the POSIX file layer, so that every build of the library has it
 * (tesqa_memory_budget). */
#ifndef TESQA_MATRIX_MEMORY_H
#define TESQA_MATRIX_MEMORY_H

#include <stdint.h>

#include <string>

namespace tesqa_matrix {

/* Where the memory limit comes from and how much it is, and what the
 * process holds already (its resident set, or its address space under
 * ulimit -v): a run's plan adds to that. */
struct Budget {
    uint64_t bytes;
    std::string source;
    uint64_t in_use = 0;
};

/* mib > 0: that many MiB.  Otherwise, on Linux, the least of physical
 * memory, the cgroup (v2 and v1) limits of this process and
 * RLIMIT_AS/RLIMIT_DATA; under RLIMIT_AS, less the stacks and malloc arenas
 * of the `threads` threads the run will start besides the caller's.  On
 * Windows, the less of physical memory and the limit of the job object the
 * process runs in, if it has one; elsewhere, physical memory. */
Budget memory_budget(int64_t mib, int threads = 0);

} // namespace tesqa_matrix

#endif
