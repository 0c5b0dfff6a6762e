/* Built with -mavx2 -mpopcnt on x86-64; chosen at run time when the CPU
 * has both.  Elsewhere it is the portable counter under a second name. */
#define TESQA_TILE_NAME count_tile_avx2
#if defined(__AVX2__) && defined(__POPCNT__)
#define TESQA_TILE_AVX2 1
#endif
#include "count_tile_impl.h"

namespace tesqa_matrix {
#if defined(TESQA_TILE_AVX2)
bool count_tile_avx2_built() { return true; }
#else
bool count_tile_avx2_built() { return false; }
#endif
} // namespace tesqa_matrix
