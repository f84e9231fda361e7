// Packing the 16-bit lanes of a register into bytes, each lane its low byte
// alone or both bytes, in order: the writing of a block of characters that
// are one or two bytes each.  SSSE3 shuffles (not in the x86-64 baseline)
// when the processor has them.
#ifndef LANE_PACK_H
#define LANE_PACK_H

#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace lanes {
inline bool have_ssse3() { return __builtin_cpu_supports("ssse3"); }

// The 8 lanes of v stored at out, lane k as its low byte alone when bit k
// of `one_byte` is set; returns the bytes stored (8 to 16), and stores
// nothing past them.  Only when have_ssse3().
size_t pack_ssse3(__m128i v, unsigned one_byte, unsigned char *out);
} // namespace lanes
#endif

#endif
