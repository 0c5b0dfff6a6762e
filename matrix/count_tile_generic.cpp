// Compiles the shared body without TESQA_TILE_AVX2, giving the 64-bit popcount loops.
#define TESQA_TILE_NAME count_tile_generic
#include "count_tile_impl.h"
