#include "cpu.h"

#include <stdlib.h>
#include <string.h>

namespace tesqa_matrix {
namespace {

bool has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
    /* libgcc's answer includes the operating system's support of the
     * vector state (XGETBV), not the CPUID bit alone. */
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

} // namespace

bool cpu_has_popcnt()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
#else
    return true;
#endif
}

Implementation active_implementation()
{
    const Implementation portable{"portable", count_tile_generic}, avx2{"avx2", count_tile_avx2};
    /* A forced implementation the CPU lacks would stop the process with an
     * illegal instruction: the best supported one runs instead. */
    const char *forced = getenv("TESQA_MATRIX_IMPLEMENTATION");
    if (forced && !strcmp(forced, "portable"))
        return portable;
    return has_avx2() ? avx2 : portable;
}

} // namespace tesqa_matrix
