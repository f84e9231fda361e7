// ASCII runs, which every encoding here writes as it reads them: the run
// loop's block that copies a run of ASCII bytes (as bytes or as 16-bit
// units), and the stores that end a run without writing past it.
#ifndef ASCII_RUN_H
#define ASCII_RUN_H

#include <stddef.h>
#include <stdint.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/lane_pack.h"

namespace ascii_run {
// The first n bytes of `from` (under 32) copied to `to` in overlapping
// pieces of 8 bytes, or of 4 or 1 below 8: no byte past them stored, no
// loop over them, and from 8 bytes on no branch on n.
__attribute__((always_inline)) inline void copy_prefix(unsigned char *to, const unsigned char *from, size_t n)
{
    if (n >= 8) {
        // 8 to 31 bytes: four pieces of 8, at 0, at the last 8, and two
        // between them where they fit, else again at the last 8.
        const size_t last = n - 8, second = last < 8 ? last : 8, third = last < 16 ? last : 16;
        memcpy(to, from, 8);
        memcpy(to + second, from + second, 8);
        memcpy(to + third, from + third, 8);
        memcpy(to + last, from + last, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
        // 1 to 3 bytes: the first, the middle and the last.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

#if defined(__SSE2__)
// The first n bytes of v (n below 16), or of lo and then hi (n below 32),
// stored at `to`, and nothing past them: the end of a run of ASCII.  One
// masked store where the processor has it takes no branch on n (measured
// 5-7% faster on mixed text, whose runs end at every length); copy_prefix
// in the other kernel sets.
template <engine::kernel_set K> inline void store_prefix(unsigned char *to, __m128i v, size_t n)
{
    if constexpr (engine::uses_avx512(K))
        return lanes::masked_store(to, v, n);
    alignas(16) unsigned char b[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(b), v);
    copy_prefix(to, b, n);
}
template <engine::kernel_set K> inline void store_prefix(unsigned char *to, __m128i lo, __m128i hi, size_t n)
{
    if constexpr (engine::uses_avx512(K))
        return lanes::masked_store(to, lo, hi, n);
    alignas(16) unsigned char b[32];
    _mm_store_si128(reinterpret_cast<__m128i *>(b), lo);
    _mm_store_si128(reinterpret_cast<__m128i *>(b + 16), hi);
    copy_prefix(to, b, n);
}
#endif

#if defined(__SSE2__)
// The 64 bytes at p loaded into v: whether all are ASCII, none NUL unless
// `nul`, by one test for them all.
__attribute__((always_inline)) inline bool all_ascii_64(const unsigned char *p, bool nul, __m128i (&v)[4])
{
    const auto *q = reinterpret_cast<const __m128i *>(p);
    for (int k = 0; k < 4; ++k)
        v[k] = _mm_loadu_si128(q + k);
    int bad = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3])));
    if (!nul)
        bad |= _mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3])), _mm_setzero_si128()));
    return bad == 0;
}
// Those 64 ASCII bytes stored at out as bytes (Width 1) or as little-endian
// 16-bit units (Width 2).
template <size_t Width> __attribute__((always_inline)) inline void store_64(unsigned char *out, const __m128i (&v)[4])
{
    auto *o = reinterpret_cast<__m128i *>(out);
    for (int k = 0; k < 4; ++k) {
        if constexpr (Width == 1) {
            _mm_storeu_si128(o + k, v[k]);
        } else {
            _mm_storeu_si128(o + 2 * k, _mm_unpacklo_epi8(v[k], _mm_setzero_si128()));
            _mm_storeu_si128(o + 2 * k + 1, _mm_unpackhi_epi8(v[k], _mm_setzero_si128()));
        }
    }
}
#endif

// The run loop's ASCII block: how many leading bytes are ASCII (none NUL
// unless `nul`), copied to out as bytes (Width 1) or as little-endian
// 16-bit units (Width 2).
template <size_t Width, engine::kernel_set K>
inline size_t copy(const unsigned char *in, size_t left, unsigned char *out, size_t room, bool nul)
{
    const size_t limit = left < room / Width ? left : room / Width;
    size_t done = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Into bytes, 32 at a time while all are ASCII (and not NUL unless
    // `nul`): most runs of mixed text end within the first 32, so that the
    // loop mostly leaves where it began, and the run's end is one masked
    // store (measured 4-6% faster on mixed text than 16 at a time).
    while (Width == 1 && limit - done >= 32) {
        const auto *p = reinterpret_cast<const __m128i *>(in + done);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
        auto bad = static_cast<uint32_t>(_mm_movemask_epi8(a)) | static_cast<uint32_t>(_mm_movemask_epi8(b)) << 16;
        if (!nul)
            bad |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero))) |
                   static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero))) << 16;
        if (bad != 0) {
            const auto run = static_cast<size_t>(__builtin_ctz(bad));
            store_prefix<K>(out + done, a, b, run);
            return done + run;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done + 16), b);
        done += 32;
        // A long run (64 so far): 64 at a time while all are ASCII (past
        // them, blocks of 32 find where the run ends).
        __m128i wide[4];
        while (done >= 64 && limit - done >= 64 && all_ascii_64(in + done, nul, wide)) {
            store_64<1>(out + done, wide);
            done += 64;
        }
    }
    // 16 at a time while all are ASCII: into 16-bit units, and the last
    // bytes of a run into bytes.
    while (limit - done >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done));
        int bad = _mm_movemask_epi8(v);
        if (!nul)
            bad |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        if (bad != 0) {
            // The run ends within these 16: no byte past it stored.
            const auto run = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bad)));
            if constexpr (Width == 1)
                store_prefix<K>(out + done, v, run);
            else
                store_prefix<K>(out + 2 * done, _mm_unpacklo_epi8(v, zero), _mm_unpackhi_epi8(v, zero), 2 * run);
            return done + run;
        }
        if constexpr (Width == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * done), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * done + 16), _mm_unpackhi_epi8(v, zero));
        }
        done += 16;
        // A long run into 16-bit units: 64 at a time while all are ASCII
        // (past them, blocks of 16 find where the run ends).
        __m128i wide[4];
        while (Width == 2 && limit - done >= 64 && all_ascii_64(in + done, nul, wide)) {
            store_64<2>(out + 2 * done, wide);
            done += 64;
        }
    }
#endif
    while (done < limit && in[done] < 0x80 && (nul || in[done] != 0)) {
        out[Width * done] = in[done];
        if constexpr (Width == 2)
            out[2 * done + 1] = 0;
        ++done;
    }
    return done;
}

} // namespace ascii_run

#endif
