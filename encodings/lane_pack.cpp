#include "encodings/lane_pack.h"

#if defined(__SSE2__)
#include <stdint.h>
#include <string.h>

#include <immintrin.h>

namespace lanes {
namespace {

// For each pattern of one-byte lanes, the shuffle that gathers the bytes
// kept (0x80 elsewhere, which makes a byte 0) and their number.
struct pack_table {
    alignas(16) unsigned char shuffle[256][16];
    unsigned char length[256];

    constexpr pack_table() : shuffle(), length()
    {
        for (unsigned p = 0; p < 256; ++p) {
            unsigned n = 0;
            for (unsigned k = 0; k < 8; ++k) {
                shuffle[p][n++] = static_cast<unsigned char>(2 * k);
                if ((p >> k & 1) == 0)
                    shuffle[p][n++] = static_cast<unsigned char>(2 * k + 1);
            }
            length[p] = static_cast<unsigned char>(n);
            while (n < 16)
                shuffle[p][n++] = 0x80;
        }
    }
};
constexpr pack_table packing{};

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
constexpr word_pack_table word_packing{};

} // namespace lanes
#endif
