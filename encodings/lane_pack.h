// Packing the 16-bit lanes of a register into bytes, each lane its low byte
// alone or both bytes, in order: the writing of a block of characters that
// are one or two bytes each.  SSSE3 shuffles (not in the x86-64 baseline)
// when the processor has them.
#ifndef LANE_PACK_H
#define LANE_PACK_H

#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>

#include <string.h>

namespace lanes {
inline bool have_ssse3() { return __builtin_cpu_supports("ssse3"); }

// The 8 lanes of v stored at out, lane k as its low byte alone when bit k
// of `one_byte` is set; returns the bytes stored, and stores nothing past
// them.  Each lane is stored whole, without a branch on its length: after a
// one-byte lane the next lane covers the byte stored in excess.  The last
// is stored at its length.
inline size_t pack(__m128i v, unsigned one_byte, unsigned char *out)
{
    alignas(16) unsigned char e[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(e), v);
    size_t n = 0;
    for (int k = 0; k < 7; ++k) {
        memcpy(out + n, e + 2 * k, 2);
        n += 2 - (one_byte >> k & 1);
    }
    out[n] = e[14];
    if ((one_byte >> 7 & 1) == 0)
        out[n + 1] = e[15];
    return n + 2 - (one_byte >> 7 & 1);
}

// The same by two shuffles; only when have_ssse3().
size_t pack_ssse3(__m128i v, unsigned one_byte, unsigned char *out);
} // namespace lanes
#endif

#endif
