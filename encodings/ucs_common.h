// What the Unicode encodings share.  Their inc is the code point (for UCS-2,
// the code unit), and their private data is one 32-bit word of three 4-bit
// fields, lowest first: byte order settled, little endian, no mark to write.
// The next 12 bits keep a copy of the three fields that save_state takes and
// restore_state puts back.
#ifndef UCS_COMMON_H
#define UCS_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/ascii_run.h"
#include "encodings/lane_pack.h"
#include "generic_iconv/generic_iconv.h"

typedef uint32_t unicode_udata;

namespace ucs {
inline constexpr uint32_t endianness_set_shift = 0;
inline constexpr uint32_t little_endian_shift = 4;
inline constexpr uint32_t bom_written_shift = 8;
inline constexpr uint32_t fields_mask = 0xFFFu;
inline constexpr uint32_t saved_shift = 12;

inline uint32_t field(const unicode_udata *u, uint32_t shift) { return (*u >> shift) & 0xFu; }

// The three fields at once.
inline unicode_udata fields(bool little_endian, bool bom_written)
{
    return 1u << endianness_set_shift | uint32_t{little_endian} << little_endian_shift |
           uint32_t{bom_written} << bom_written_shift;
}

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
// What the "?" policies write into a Unicode form whose modules decode as
// the WHATWG Encoding Standard does: U+FFFD REPLACEMENT CHARACTER.
inline constexpr uint32_t replacement_character[1] = {0xFFFD};

// The code point of a high and a low surrogate.
inline uint32_t pair_code_point(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

inline uint32_t unit_at(const unsigned char *p, bool little)
{
    return little ? p[0] | uint32_t{p[1]} << 8 : uint32_t{p[0]} << 8 | p[1];
}

inline void put_unit(unsigned char *p, uint32_t u, bool little)
{
    const auto lo = static_cast<unsigned char>(u);
    const auto hi = static_cast<unsigned char>(u >> 8);
    p[0] = little ? lo : hi;
    p[1] = little ? hi : lo;
}

// A BMP unit that the run loop takes as it stands: no surrogate, not U+FFFE
// or U+FFFF, which are illegal, and not a byte-order mark, which carries no
// character and is left to the step.
inline bool plain_unit(uint32_t u) { return (u - 0xD800 >= 0x800 && u < 0xFEFF) || u - 0xFF00 < 0xFE; }

#if defined(__SSE2__)
// The two bytes of each 16-bit lane swapped: big endian to native and back.
inline __m128i swap_bytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
#endif
#if defined(__x86_64__)
// The same for the 32 lanes of a window (only in the kernels with VBMI2).
LANES_WIDE inline __m512i swap_bytes16(__m512i v)
{
    return _mm512_or_si512(_mm512_slli_epi16(v, 8), _mm512_srli_epi16(v, 8));
}
#endif

// What the run loop writes of the 16-bit targets (UCS-2 and UTF-16) beside
// their characters one by one.
template <bool Little> struct unit_writes {
    // A character of the BMP (no surrogate, not U+FFFE or U+FFFF), with
    // room for it: one unit, whatever the character.
    static size_t write_bmp(uint32_t cp, unsigned char *out)
    {
        put_unit(out, cp, Little);
        return 2;
    }
#if defined(__SSE2__)
    // 8 units written in the byte order.
    static size_t write_units(__m128i units, unsigned char *out)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), Little ? units : swap_bytes16(units));
        return 16;
    }
#endif
#if defined(__x86_64__)
    // The first `chars` units of a source's wide window (lanes::wide_units)
    // written in the byte order, with room for 64 bytes.
    LANES_WIDE static size_t write_wide(const lanes::wide_units &w, unsigned char *out)
    {
        __m512i v = w.units;
        if constexpr (!Little)
            v = swap_bytes16(v);
        _mm512_mask_storeu_epi16(out, static_cast<__mmask32>(_bzhi_u64(~uint64_t{0}, w.chars)), v);
        return 2 * size_t{w.chars};
    }
#endif
};

// What the run loop reads of the 16-bit sources (UCS-2 and UTF-16) for a
// target with a table of units (generic_iconv/run_loop.h): every unit as it
// stands, and (SSE2) blocks of 8 units as the native 16-bit lanes of a
// register.
template <bool Little> struct unit_reads {
    static size_t table_unit(const unsigned char *p, size_t left, uint32_t &u)
    {
        if (left < 2)
            return 0;
        u = unit_at(p, Little);
        return 2;
    }
#if defined(__SSE2__)
    // x86, where SSE2 is, is little endian: a block's units are the input.
    static constexpr bool units_in_input = Little;
    static size_t units_block(const unsigned char *p, __m128i &units)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        units = Little ? v : swap_bytes16(v);
        return 16;
    }
    // Whether the 16 units at p are all ASCII: a run that the copy of runs
    // of ASCII takes faster than blocks (only little endian has one).
    static bool ascii_ahead(const unsigned char *p)
    {
        const auto *v = reinterpret_cast<const __m128i *>(p);
        const __m128i high = _mm_and_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                           _mm_set1_epi16(static_cast<short>(0xFF80)));
        return Little && _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
    }
#endif
#if defined(__x86_64__)
    // The 32 units at p in native order, for a target's window of units
    // (write_unit_window): the input itself, little endian; else swapped
    // into `swapped`.
    LANES_WIDE static const unsigned char *unit_window(const unsigned char *p, uint16_t (&swapped)[32])
    {
        if constexpr (Little)
            return p;
        _mm512_storeu_si512(swapped, swap_bytes16(_mm512_loadu_si512(p)));
        return reinterpret_cast<const unsigned char *>(swapped);
    }
#endif
};

// The run loop's ASCII block of little-endian 16-bit units: how many input
// bytes, all ASCII units (none NUL unless `nul`), went out as bytes.  16
// units at a time; a run that ends within 16 goes out in one store, or
// without `tail` is left to the loop's blocks (as ascii_run::copy).
template <engine::kernel_set K>
inline size_t ascii_units_to_bytes(const unsigned char *in, size_t left, unsigned char *out, size_t room, bool nul,
                                   bool tail)
{
    size_t done = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    while ((left - 2 * done) / 2 >= 16 && room - done >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * done));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * done + 16));
        // a mask bit for each unit that is ASCII (and not NUL, unless `nul`)
        const auto flags = [&](__m128i x) {
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(x, high), zero);
            return nul ? ascii : _mm_andnot_si128(_mm_cmpeq_epi16(x, zero), ascii);
        };
        const auto ok = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(flags(a), flags(b))));
        const __m128i bytes = _mm_packus_epi16(a, b);
        if (ok != 0xFFFF) {
            const auto run = static_cast<size_t>(__builtin_ctz(~ok));
            if (!tail)
                return 2 * done;
            ascii_run::store_prefix<K>(out + done, bytes, run);
            return 2 * (done + run);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), bytes);
        done += 16;
        // A long run: 32 at a time while all are ASCII, one test for
        // them all.
        while ((left - 2 * done) / 2 >= 32 && room - done >= 32) {
            const auto *p = reinterpret_cast<const __m128i *>(in + 2 * done);
            const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
            const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
            __m128i ascii = _mm_cmpeq_epi16(
                _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), high), zero);
            if (!nul) {
                const __m128i nuls = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                                                  _mm_or_si128(_mm_cmpeq_epi16(c, zero), _mm_cmpeq_epi16(d, zero)));
                ascii = _mm_andnot_si128(nuls, ascii);
            }
            if (_mm_movemask_epi8(ascii) != 0xFFFF)
                break; // blocks of 16 find where the run ends
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done), _mm_packus_epi16(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + done + 16), _mm_packus_epi16(c, d));
            done += 32;
        }
    }
    if (!tail)
        return 2 * done;
#endif
    const size_t units = std::min(left / 2, room);
    while (done < units) {
        const uint32_t v = in[2 * done] | uint32_t{in[2 * done + 1]} << 8;
        if (v >= 0x80 || (v == 0 && !nul))
            break;
        out[done++] = static_cast<unsigned char>(v);
    }
    return 2 * done;
}
} // namespace ucs

extern "C" {
int init_unicode_udata(void **udata);
void save_unicode_udata(void *udata);
void restore_unicode_udata(void *udata);
void assign_endianness(unicode_udata *udata);
void detect_endianness(unicode_udata *udata, const unsigned char *inbuf);
void set_endianness(unicode_udata *udata, const unsigned char *inbuf);

// The mappings of the encodings whose inc is the code point: every scalar
// value but U+FFFE and U+FFFF, which are not characters in any of them.
int unicode_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_unicode_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
}

#endif
