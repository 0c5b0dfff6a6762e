#include "cpu.h"

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tesqa_matrix {
namespace {

#if defined(__x86_64__) || defined(__i386__)
/* The CPUID bits alone say what the CPU can do; the operating system must
 * also save the vector registers across context switches, which XCR0
 * says (read with XGETBV once CPUID says OSXSAVE).  Asked here rather than
 * of libgcc's __builtin_cpu_supports, so that the answer for the zmm state
 * does not depend on which compiler's runtime the library was linked with. */
struct X86 {
    bool avx2 = false, avx512 = false, vbmi = false;
    X86()
    {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return;
        const bool popcnt = c & (1u << 23), osxsave = c & (1u << 27);
        if (!osxsave || __get_cpuid_max(0, nullptr) < 7)
            return;
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        (void)hi;
        const bool ymm_state = (lo & 0x6u) == 0x6u;           /* SSE, AVX */
        const bool zmm_state = (lo & 0xe6u) == 0xe6u;         /* and opmask, ZMM_Hi256, Hi16_ZMM */
        __cpuid_count(7, 0, a, b, c, d);
        const bool f = b & (1u << 16), bw = b & (1u << 30), vl = b & (1u << 31);
        const bool vpopcntdq = c & (1u << 14);
        avx2 = popcnt && ymm_state && (b & (1u << 5));
        avx512 = avx2 && zmm_state && f && bw && vl && vpopcntdq;
        vbmi = avx512 && (c & (1u << 1));
    }
};

const X86 &x86()
{
    static const X86 features;
    return features;
}
#endif

struct Choice {
    Implementation impl;
    bool supported;
};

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
#if defined(__x86_64__) || defined(__i386__)
    const bool avx2 = x86().avx2, avx512 = x86().avx512, vbmi = x86().vbmi;
#else
    const bool avx2 = false, avx512 = false, vbmi = false;
#endif
    /* Best first.  A counter whose file was built without its instructions
     * is the portable one under another name: never chosen, so that the
     * name said is the code that runs. */
    const Choice choices[] = {
        /* Its packer also needs VBMI's byte permutations. */
        {{"avx512", count_tile_avx512, vbmi ? pack_bed_avx512 : nullptr}, avx512 && count_tile_avx512_built()},
        {{"avx2", count_tile_avx2}, avx2 && count_tile_avx2_built()},
        {{"neon", count_tile_neon}, count_tile_neon_built()},
        {{"portable", count_tile_generic}, true},
    };
    /* A forced implementation the CPU lacks would stop the process with an
     * illegal instruction: the best supported one runs instead. */
    const char *forced = getenv("TESQA_MATRIX_IMPLEMENTATION");
    for (const Choice &c : choices)
        if (forced && c.supported && !strcmp(forced, c.impl.name))
            return c.impl;
    for (const Choice &c : choices)
        if (c.supported)
            return c.impl;
    return choices[3].impl;
}

} // namespace tesqa_matrix
