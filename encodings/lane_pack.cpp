#include "encodings/lane_pack.h"

#if defined(__SSE2__)
#include <stdint.h>
#include <string.h>

#include <immintrin.h>

namespace lanes {
namespace {

// 16-bit lanes of one or two bytes.
constexpr lane_pack_table<8, 2, 2> packing{};

// Bytes s to s + 7 of a register moved to its start.
struct shift_table {
    alignas(16) unsigned char shuffle[9][16];

    constexpr shift_table() : shuffle()
    {
        for (unsigned s = 0; s <= 8; ++s)
            for (unsigned i = 0; i < 16; ++i)
                shuffle[s][i] = i < 8 ? static_cast<unsigned char>(s + i) : 0x80;
    }
};
constexpr shift_table shifting{};

} // namespace

// The packed bytes go out as two 8-byte stores, the second ending at the
// last byte: they overlap, and neither goes past.
__attribute__((target("ssse3"))) size_t pack_ssse3(__m128i v, unsigned one_byte, unsigned char *out)
{
    const unsigned p = one_byte & 0xFF;
    const size_t n = packing.length[p];
    const __m128i packed =
        _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(packing.shuffle[p])));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n - 8),
                     _mm_shuffle_epi8(packed, _mm_load_si128(reinterpret_cast<const __m128i *>(shifting.shuffle[n - 8]))));
    return n;
}

constexpr offsets_table offsets{};
constexpr lane_pack_table<4, 4, 3> word_packing{};

} // namespace lanes
#endif
