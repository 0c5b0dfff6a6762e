/* Built with -mavx2 -mpopcnt; chosen at run time when the CPU has both. */
#define TESQA_TILE_NAME count_tile_avx2
#include "count_tile_impl.h"
