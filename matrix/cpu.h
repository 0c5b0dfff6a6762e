/* The one place that asks what the CPU can do, and picks the counter of
 * pairs a run uses: the best one the CPU (and the operating system, for
 * vector state) supports, or the one the variable TESQA_MATRIX_IMPLEMENTATION
 * names, so that the tests can hold every implementation to the same
 * values on one machine.  Every implementation gives the same counts, so
 * the values never depend on which ran. */
#ifndef TESQA_MATRIX_CPU_H
#define TESQA_MATRIX_CPU_H

#include "count_tile.h"

namespace tesqa_matrix {

using CountFn = void (*)(const TileJob &, TileCounts &);

/* pack_bed: the vector packer that goes with the counter, or null for the
 * portable one (the same words either way). */
struct Implementation {
    const char *name;
    CountFn count;
    PackBedFn pack_bed = nullptr;
};

/* The implementation of this call ("avx512", "avx2", "neon" or
 * "portable"): the variable is read anew each time, the CPU's features
 * once. */
Implementation active_implementation();
/* Whether the popcnt instruction may be used (x86); elsewhere the
 * compiler's own popcount is the hardware's. */
bool cpu_has_popcnt();

} // namespace tesqa_matrix

/* The popcnt instruction for one function on x86, chosen at run time by
 * cpu_has_popcnt(); other targets have their popcount in the base set. */
#if defined(__x86_64__) || defined(__i386__)
#define TESQA_TARGET_POPCNT __attribute__((target("popcnt")))
#else
#define TESQA_TARGET_POPCNT
#endif

#endif
