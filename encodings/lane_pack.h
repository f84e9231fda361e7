// Packing the 16-bit lanes of a register into bytes, each lane its low byte
// alone or both bytes, in order: the writing of a block of characters that
// are one or two bytes each.  SSSE3 shuffles (not in the x86-64 baseline)
// when the processor has them.  The same for 32-bit lanes of one or three
// bytes, and the offsets of a mask's set bits as shuffle indexes.  And the
// first bytes of a register stored by one masked store, where the
// processor has AVX-512, and the windows of 64 bytes of text that the
// kernels with VBMI2 convert whole.  The encodings' primitives take the
// kernel set as a template argument and use what it allows.
#ifndef LANE_PACK_H
#define LANE_PACK_H

#include <stddef.h>
#include <stdint.h>

#include "generic_iconv/kernel_set.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <string.h>

#include <type_traits>

namespace lanes {
using engine::kernel_set;

// The 16-bit values lane(0) to lane(7), each called with its index as a
// std::integral_constant, in the lanes of a register: inserted in two chains
// of four side by side, so that each insert waits for half as many before
// it (a block's table lookups measured fastest so).
template <class Lane> inline __m128i eight(Lane lane)
{
    using std::integral_constant;
    const auto at = [&](auto k) { return static_cast<short>(lane(k)); };
    __m128i low = _mm_cvtsi32_si128(static_cast<uint16_t>(at(integral_constant<int, 0>{})));
    __m128i high = _mm_cvtsi32_si128(static_cast<uint16_t>(at(integral_constant<int, 4>{})));
    low = _mm_insert_epi16(low, at(integral_constant<int, 1>{}), 1);
    high = _mm_insert_epi16(high, at(integral_constant<int, 5>{}), 1);
    low = _mm_insert_epi16(low, at(integral_constant<int, 2>{}), 2);
    high = _mm_insert_epi16(high, at(integral_constant<int, 6>{}), 2);
    low = _mm_insert_epi16(low, at(integral_constant<int, 3>{}), 3);
    high = _mm_insert_epi16(high, at(integral_constant<int, 7>{}), 3);
    return _mm_unpacklo_epi64(low, high);
}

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

// The bytes of v that `pattern` picks (a byte of 0x80 or more picks 0);
// only in the SSSE3 kernels.  An instruction in place, as the masked stores
// below, so that code built for the baseline inlines it.
inline __m128i shuffle(__m128i v, __m128i pattern)
{
    __asm__("pshufb %[pattern], %[v]" : [v] "+x"(v) : [pattern] "xm"(pattern));
    return v;
}

// For each pattern of one-byte lanes among 8 16-bit lanes, the shuffles
// that pick the first 8 bytes of the packed lanes, their last 8, and all
// of them, and their number (8 to 16).
struct pair_packing_table {
    alignas(16) unsigned char first[256][16];
    alignas(16) unsigned char last[256][16];
    alignas(16) unsigned char whole[256][16];
    unsigned char length[256];

    constexpr pair_packing_table() : first(), last(), whole(), length()
    {
        for (unsigned p = 0; p < 256; ++p) {
            unsigned char packed[16] = {};
            unsigned n = 0;
            for (unsigned k = 0; k < 8; ++k)
                for (unsigned b = 0; b < ((p >> k & 1) ? 1u : 2u); ++b)
                    packed[n++] = static_cast<unsigned char>(2 * k + b);
            length[p] = static_cast<unsigned char>(n);
            for (unsigned i = 0; i < 16; ++i) {
                first[p][i] = i < 8 ? packed[i] : 0x80;
                last[p][i] = i < 8 ? packed[n - 8 + i] : 0x80;
                whole[p][i] = i < n ? packed[i] : 0x80;
            }
        }
    }
};
extern const pair_packing_table pair_packing;

// The same as pack() by two shuffles side by side, whose results go out as
// two 8-byte stores, the second ending at the last byte: they overlap, and
// neither goes past.  Only in the SSSE3 kernels.
inline size_t pack_ssse3(__m128i v, unsigned one_byte, unsigned char *out)
{
    const unsigned p = one_byte & 0xFF;
    const size_t n = pair_packing.length[p];
    const __m128i first = shuffle(v, _mm_load_si128(reinterpret_cast<const __m128i *>(pair_packing.first[p])));
    const __m128i last = shuffle(v, _mm_load_si128(reinterpret_cast<const __m128i *>(pair_packing.last[p])));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), first);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n - 8), last);
    return n;
}

// The offsets of the set bits of every byte, first to last, and their
// number; and for each number c of the low byte's, the shuffle that joins
// the first c offsets of the low byte to those of the high one.
struct offsets_table {
    unsigned char of[256][8];
    unsigned char count[256];
    alignas(16) unsigned char join[9][16];

    constexpr offsets_table() : of(), count(), join()
    {
        for (unsigned m = 0; m < 256; ++m)
            for (unsigned k = 0; k < 8; ++k)
                if (m >> k & 1)
                    of[m][count[m]++] = static_cast<unsigned char>(k);
        for (unsigned c = 0; c <= 8; ++c)
            for (unsigned i = 0; i < 16; ++i)
                join[c][i] = i < c ? static_cast<unsigned char>(i) : i < 8 ? static_cast<unsigned char>(8 + i - c) : 0x80;
    }
};
extern const offsets_table offsets;

// The offsets of the first 8 set bits of a 16-bit mask that has 8 or more,
// in bytes 0-7 of a register (the others 0); only in the SSSE3 kernels.
inline __m128i first_eight_offsets(uint32_t mask)
{
    const unsigned low = mask & 0xFF, high = mask >> 8 & 0xFF;
    const unsigned c = offsets.count[low];
    const __m128i of_low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(offsets.of[low]));
    const __m128i of_high =
        _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(offsets.of[high])), _mm_set1_epi8(8));
    return shuffle(_mm_unpacklo_epi64(of_low, of_high), _mm_load_si128(reinterpret_cast<const __m128i *>(offsets.join[c])));
}

// For each pattern of one-byte lanes among 4 32-bit lanes, each lane its
// low byte alone or its low 3 bytes (UTF-8 forms of the BMP, ASCII among
// three-byte ones): the shuffle that packs them in order (0x80 elsewhere,
// which makes a byte 0), their number n (4 to 12), and the shuffles that
// pick, from the lanes, packed bytes m to m + 3 (m = min(4, n - 4)) and
// n - 4 to n - 1: with bytes 0 to 3, three 4-byte stores at 0, m and n - 4
// that write exactly the n bytes, with no branch on n.
struct word_packing_table {
    alignas(16) unsigned char shuffle[16][16];
    alignas(16) unsigned char middle[16][16];
    alignas(16) unsigned char last[16][16];
    unsigned char length[16];
    unsigned char middle_at[16];

    constexpr word_packing_table() : shuffle(), middle(), last(), length(), middle_at()
    {
        for (unsigned p = 0; p < 16; ++p) {
            unsigned n = 0;
            for (unsigned k = 0; k < 4; ++k)
                for (unsigned b = 0; b < ((p >> k & 1) ? 1u : 3u); ++b)
                    shuffle[p][n++] = static_cast<unsigned char>(4 * k + b);
            length[p] = static_cast<unsigned char>(n);
            middle_at[p] = static_cast<unsigned char>(n - 4 < 4 ? n - 4 : 4);
            for (unsigned i = 0; i < 16; ++i) {
                middle[p][i] = i < 4 ? shuffle[p][middle_at[p] + i] : 0x80;
                last[p][i] = i < 4 ? shuffle[p][n - 4 + i] : 0x80;
            }
            for (unsigned i = n; i < 16; ++i)
                shuffle[p][i] = 0x80;
        }
    }
};
extern const word_packing_table word_packing;

// The first n bytes of v (n below 16), or of lo and then hi (n below 32),
// stored at out by masked stores, and nothing past them; only in the
// AVX-512 kernels.  Written as instructions in place, not as intrinsics: a
// function built for AVX-512 cannot be inlined into code built for the
// baseline, and its call (one at the end of every run of ASCII, with the
// run loop's registers saved around it) measured 4-5% of the time on mixed
// text.  The compiler allocates the mask registers and xmm16-xmm31 only
// in code built for AVX-512, where such instructions name those they use
// as clobbered (LANES_AVX512_CLOBBERS, after the clobbers every build
// knows).
#if defined(__AVX512F__)
#define LANES_AVX512_CLOBBERS(...) , __VA_ARGS__
#else
#define LANES_AVX512_CLOBBERS(...)
#endif
// Code built for the baseline holds nothing in the upper halves of the
// vector registers that a 32-byte instruction uses: they are cleared after
// it (LANES_VZEROUPPER at the end of its instructions), as code built for
// AVX would have the compiler do.
#if defined(__AVX__)
#define LANES_VZEROUPPER
#else
#define LANES_VZEROUPPER "\n\tvzeroupper"
#endif
inline void masked_store(unsigned char *out, __m128i v, size_t n)
{
    __asm__("kmovd %[mask], %%k1\n\t"
            "vmovdqu8 %[v], (%[out])%{%%k1%}"
            : "+m"(*reinterpret_cast<unsigned char(*)[16]>(out))
            : [out] "r"(out), [v] "x"(v), [mask] "r"((1u << n) - 1)
            : "cc" LANES_AVX512_CLOBBERS("k1"));
}
inline void masked_store(unsigned char *out, __m128i lo, __m128i hi, size_t n)
{
    __m128i joined; // the two as one 32-byte register
    __asm__("kmovd %[mask], %%k1\n\t"
            "vinserti128 $1, %[hi], %t[lo], %t[joined]\n\t"
            "vmovdqu8 %t[joined], (%[out])%{%%k1%}" LANES_VZEROUPPER
            : "+m"(*reinterpret_cast<unsigned char(*)[32]>(out)), [joined] "=&x"(joined)
            : [out] "r"(out), [lo] "x"(lo), [hi] "x"(hi), [mask] "r"((1u << n) - 1)
            : "cc" LANES_AVX512_CLOBBERS("k1"));
}
// The same as pack() by one shuffle and one masked store; only in the
// AVX-512 kernels.
inline size_t pack_avx512(__m128i v, unsigned one_byte, unsigned char *out)
{
    const unsigned p = one_byte & 0xFF;
    const size_t n = pair_packing.length[p];
    masked_store(out, shuffle(v, _mm_load_si128(reinterpret_cast<const __m128i *>(pair_packing.whole[p]))), n);
    return n;
}

#if defined(__x86_64__)
// In the kernels with VBMI2: a window of text, written as intrinsics in
// functions built for those instructions (always inlined into one such
// function of the run loop's, out of line: see engine::run_of).
#define LANES_WIDE __attribute__((always_inline, target(ENGINE_VBMI2_TARGET)))
// Up to 64 bytes of a source's text, each character one byte (ASCII) or
// several, for a target that writes each of several bytes as two bytes or
// "?": the bytes as they stand, where those characters begin, and their
// units in order.
struct wide_window {
    __m512i bytes;        // the 64 bytes read
    __m512i units;        // lane k: the unit of the kth character of several bytes
    uint64_t firsts;      // bit i: byte i begins a character of several bytes (two or three in UTF-8)
    uint64_t threes;      // those of them of three bytes, whose third a two-byte output drops
    uint32_t well_formed; // bit k: the kth unit is well formed (its form not overlong)
    unsigned len;         // the window's bytes: whole characters, from the first; 0 for none
};
// Up to 32 characters of a source's text as units of the BMP (illegal
// input as the replacement among them), for a target that writes each as
// one unit: the units, and the bytes and characters they are.
struct wide_units {
    __m512i units;  // lane k: the kth character's unit
    unsigned read;  // the bytes of the characters: 0 for none
    unsigned chars; // the characters
    bool mixed;     // of several kinds (not all one byte, nor all two) and whole
};
struct wide_constants {
    alignas(64) unsigned char iota[64];
    constexpr wide_constants() : iota()
    {
        for (unsigned i = 0; i < 64; ++i)
            iota[i] = static_cast<unsigned char>(i);
    }
};
inline constexpr wide_constants wide_consts{};
// Instructions on the windows' registers, in their zero-masked forms with
// every lane: the same instructions, where GCC 12's unmasked forms warn of
// the undefined register they merge into.
namespace wide {
template <int H> LANES_WIDE inline __m256i half(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, H); }
LANES_WIDE inline __m512i with_high(__m512i v, __m256i high) { return _mm512_maskz_inserti64x4(0xFF, v, high, 1); }
LANES_WIDE inline __m512i bytes_to_words(__m256i v) { return _mm512_maskz_cvtepu8_epi16(~__mmask32{0}, v); }
LANES_WIDE inline __m512i words_to_dwords(__m256i v) { return _mm512_maskz_cvtepu16_epi32(0xFFFF, v); }
LANES_WIDE inline __m256i dwords_to_words(__m512i v) { return _mm512_maskz_cvtepi32_epi16(0xFFFF, v); }
// The 16-bit entries of `table` at the indexes of the 16 lanes of `at`
// that `in` has (0 in the others), by a gather of 4 bytes each: the table
// holds the 2 bytes after the last entry read.
LANES_WIDE inline __m256i gather_words(const void *table, __m256i at, __mmask16 in)
{
    return dwords_to_words(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), in, words_to_dwords(at), table, 2));
}
// The bytes of v at the offsets in `at`.
LANES_WIDE inline __m512i pick_bytes(__m512i v, __m512i at) { return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, at, v); }
} // namespace wide
#endif
} // namespace lanes
#endif

#endif
