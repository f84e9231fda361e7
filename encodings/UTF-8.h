// UTF-8: one to four bytes per code point, in the well-formed forms of the
// Unicode Standard only.
#ifndef UTF_8_H
#define UTF_8_H

#include "encodings/ucs_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
ICV_EXPORT extern const encoding_desc utf8_desc;
// The same, with U+FFFD for what the "?" policies write: the target of the
// modules that decode as the WHATWG Encoding Standard does.
ICV_EXPORT extern const encoding_desc utf8_fffd_desc;

int read_utf8_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_utf8_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
}

namespace utf8 {
// The bytes that may follow `lead` as the first continuation byte of a
// well-formed sequence (the others are 0x80-0xBF), and the sequence's length;
// 0 for a byte that cannot begin a sequence of more than one byte.
struct lead_info {
    unsigned char lo, hi;
    unsigned char len;
};

inline constexpr lead_info lead(unsigned b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {0x80, 0xBF, 2};
    if (b == 0xE0)
        return {0xA0, 0xBF, 3}; // no overlong forms
    if (b == 0xED)
        return {0x80, 0x9F, 3}; // no surrogates
    if (b >= 0xE1 && b <= 0xEF)
        return {0x80, 0xBF, 3};
    if (b == 0xF0)
        return {0x90, 0xBF, 4}; // no overlong forms
    if (b == 0xF4)
        return {0x80, 0x8F, 4}; // nothing above U+10FFFF
    if (b >= 0xF1 && b <= 0xF3)
        return {0x80, 0xBF, 4};
    return {0, 0, 0};
}

// How many of the `n` bytes at `p` (p[0] not ASCII) belong to the sequence
// that p[0] begins, as far as they are well formed: the maximal subpart.
// Equal to the sequence's length when it is complete.
inline size_t well_formed_prefix(const unsigned char *p, size_t n)
{
    const lead_info l = lead(p[0]);
    if (l.len == 0)
        return 1;
    size_t k = 1;
    for (; k < l.len && k < n; ++k) {
        const unsigned char lo = k == 1 ? l.lo : 0x80;
        const unsigned char hi = k == 1 ? l.hi : 0xBF;
        if (p[k] < lo || p[k] > hi)
            break;
    }
    return k;
}

// The code point of the well-formed form of `len` bytes at p.
inline uint32_t code_point_of(const unsigned char *p, size_t len)
{
    uint32_t cp = p[0] & (0x7Fu >> len);
    for (size_t i = 1; i < len; ++i)
        cp = cp << 6 | (p[i] & 0x3Fu);
    return cp;
}

#if defined(__SSE2__)
// For a block of 8 characters of one or three bytes each, by which of them
// have three (bit k for the kth): the shuffle that gathers each one's bytes
// into its 32-bit lane, first byte lowest (0x80 above its last, which
// makes a byte 0), and the constants the block compares and masks with.
struct mixed_forms_table {
    alignas(32) unsigned char gather[256][32];
    alignas(32) unsigned char continuation_below[32]; // 0xC0: a signed byte below it is 0x80-0xBF
    alignas(32) unsigned char lead_from[32];          // 0xE0-0xEF lead three bytes
    alignas(32) unsigned char lead_to[32];
    uint32_t low4 = 0x0F, middle6 = 0xFC0, low6 = 0x3F, byte = 0xFF, shortest = 0x800;

    constexpr mixed_forms_table() : gather(), continuation_below(), lead_from(), lead_to()
    {
        for (unsigned kinds = 0; kinds < 256; ++kinds) {
            unsigned at = 0;
            for (unsigned k = 0; k < 8; ++k) {
                const unsigned len = (kinds >> k & 1) ? 3 : 1;
                for (unsigned b = 0; b < 4; ++b)
                    gather[kinds][4 * k + b] = b < len ? static_cast<unsigned char>(at + b) : 0x80;
                at += len;
            }
        }
        for (unsigned i = 0; i < 32; ++i) {
            continuation_below[i] = 0xC0;
            lead_from[i] = 0xE0;
            lead_to[i] = 0xF0;
        }
    }
};
extern const mixed_forms_table mixed_forms;
#endif

// The run loop's primitives (generic_iconv/run_loop.h); K: the kernel set.
template <engine::kernel_set K> struct run_source {
    static constexpr size_t max_len = 4; // the longest character
    static constexpr size_t ascii_unit = 1;
    static bool prepare(conv_state *, const unsigned char *, size_t) { return true; }
    static size_t read(const unsigned char *p, size_t left, uint32_t &cp)
    {
        if (p[0] < 0x80) {
            cp = p[0];
            return 1;
        }
        // The two- and three-byte forms, the bulk of CJK text, by their bit
        // patterns first: a continuation byte is 10xxxxxx.
        if (left >= 3 && (p[0] & 0xF0) == 0xE0 && ((p[1] & 0xC0) | (p[2] & 0xC0) << 8) == 0x8080) {
            cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            // not overlong, no surrogate, not U+FEFF, U+FFFE, U+FFFF
            return cp >= 0x800 && cp - 0xD800 >= 0x800 && cp < 0xFEFF ? 3 : cp - 0xFF00 < 0xFE ? 3 : 0;
        }
        if (left >= 2 && p[0] >= 0xC2 && p[0] <= 0xDF && (p[1] & 0xC0) == 0x80) {
            cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            return 2;
        }
        const size_t len = lead(p[0]).len;
        if (len == 0 || left < len || well_formed_prefix(p, left) < len)
            return 0;
        cp = code_point_of(p, len);
        return cp < 0xFEFF || (cp > 0xFEFF && cp < 0xFFFE) || cp > 0xFFFF ? len : 0;
    }
    static size_t ascii_to_bytes(const unsigned char *p, size_t left, unsigned char *out, size_t room, bool nul, bool)
    {
        return ascii_run::copy<1, K>(p, left, out, room, nul);
    }
    // For a target with a table of BMP units: a two- or three-byte form and
    // its code point, checked only for what the table does not mark (an
    // overlong form; surrogates, U+FEFF, U+FFFE and U+FFFF are marked).
    static size_t table_unit(const unsigned char *p, size_t left, uint32_t &u)
    {
        if (left >= 4) { // a three-byte form by one load and one compare
            uint32_t w;
            memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            w = __builtin_bswap32(w);
#endif
            if ((w & 0xC0C0F0) == 0x8080E0) {
                u = (w & 0x0Fu) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu);
                return u >= 0x800 ? 3 : 0;
            }
        } else if (left == 3 && (p[0] & 0xF0) == 0xE0 && ((p[1] & 0xC0) | (p[2] & 0xC0) << 8) == 0x8080) {
            u = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            return u >= 0x800 ? 3 : 0;
        }
        if (left >= 2 && p[0] >= 0xC2 && p[0] <= 0xDF && (p[1] & 0xC0) == 0x80) {
            u = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            return 2;
        }
        return 0;
    }
#if defined(__SSE2__)
    // Blocks of eight three-byte forms (the bulk of CJK text), their code
    // points in memory, and their 24 bytes; 0 for anything else, an
    // overlong form among it.  The code points are made by shuffles where
    // the processor has SSSE3 (1.4 to 1.5x making them one by one, on CJK
    // text), one by one elsewhere.
    static size_t units_block(const unsigned char *p, uint16_t (&units)[8])
    {
        // Bytes 0-15, then 8-23 (of which 16-23 are checked): a lead byte
        // 1110xxxx at every third, continuation bytes 10xxxxxx between.
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        const __m128i mask0 = _mm_setr_epi8(-16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16, -64, -64, -16);
        const __m128i want0 = _mm_setr_epi8(-32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128, -128, -32, -128,
                                            -128, -32);
        const __m128i mask1 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -64, -64, -16, -64, -64, -16, -64, -64);
        const __m128i want1 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -128, -128, -32, -128, -128, -32, -128, -128);
        const __m128i ok = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(first, mask0), want0),
                                         _mm_cmpeq_epi8(_mm_and_si128(second, mask1), want1));
        if (_mm_movemask_epi8(ok) != 0xFFFF)
            return 0;
        if constexpr (engine::uses_ssse3(K)) {
            // Each form's bytes gathered into its 16-bit lane, forms 0-4
            // from the first 16 bytes, 5-7 from the second: its lead byte
            // above its second byte, and its third byte.
            const auto from = [](__m128i v, __m128i pattern) { return lanes::shuffle(v, pattern); };
            const __m128i lead_second =
                _mm_or_si128(from(first, _mm_setr_epi8(1, 0, 4, 3, 7, 6, 10, 9, 13, 12, -1, -1, -1, -1, -1, -1)),
                             from(second, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 7, 11, 10, 14, 13)));
            const __m128i third =
                _mm_or_si128(from(first, _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1)),
                             from(second, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, -1, 12, -1, 15, -1)));
            const __m128i u = _mm_or_si128(
                _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead_second, _mm_set1_epi16(0x0F00)), 4),
                             _mm_slli_epi16(_mm_and_si128(lead_second, _mm_set1_epi16(0x3F)), 6)),
                _mm_and_si128(third, _mm_set1_epi16(0x3F)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units), u);
            // A form below U+0800 is overlong.
            const __m128i overlong =
                _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xF800))), _mm_setzero_si128());
            return _mm_movemask_epi8(overlong) == 0 ? 24 : 0;
        }
        // A form below U+0800 is overlong.
        uint32_t low = 0;
        for (int k = 0; k < 8; ++k) {
            const uint32_t u = (p[3 * k] & 0x0Fu) << 12 | (p[3 * k + 1] & 0x3Fu) << 6 | (p[3 * k + 2] & 0x3Fu);
            low |= u < 0x800;
            units[k] = static_cast<uint16_t>(u);
        }
        return low == 0 ? 24 : 0;
    }
    // Blocks of 8 characters of one or three bytes each, in any mix (ASCII
    // among CJK: mixed text at the ends of its runs), as units of the BMP in
    // a register, and their bytes; 0 for anything else (a two- or four-byte
    // form, an ill-formed one, an overlong one, NUL unless `nul`).  The
    // first 32 bytes at p are read.  Only in the AVX-512 kernels: which
    // bytes begin characters is a mask, the characters' kinds are the
    // mask's bits gathered by BMI2's pext, and their bytes are gathered by
    // shuffles that the kinds choose, without a branch on the mix.
    static size_t mixed_block(const unsigned char *p, bool, bool nul, uint16_t, __m128i &units)
        requires(engine::uses_avx512(K))
    {
        const mixed_forms_table &t = mixed_forms;
        uint32_t high = 0, continuation = 0, lead = 0;
        __asm__("vmovdqu8 (%[p]), %%ymm16\n\t"
                "vpmovb2m %%ymm16, %%k1\n\t"
                "vpcmpb $1, %[below], %%ymm16, %%k2\n\t"
                "vpcmpub $5, %[from], %%ymm16, %%k3\n\t"
                "vpcmpub $1, %[to], %%ymm16, %%k3%{%%k3%}\n\t"
                "kmovd %%k1, %[high]\n\t"
                "kmovd %%k2, %[continuation]\n\t"
                "kmovd %%k3, %[lead]"
                : [high] "=r"(high), [continuation] "=r"(continuation), [lead] "=r"(lead)
                : [p] "r"(p), "m"(*reinterpret_cast<const unsigned char(*)[32]>(p)), [below] "m"(t.continuation_below),
                  [from] "m"(t.lead_from), [to] "m"(t.lead_to)
                : "cc" LANES_AVX512_CLOBBERS("xmm16", "xmm17", "xmm18", "xmm19", "k1", "k2", "k3"));
        // ASCII among the first 24 bytes, or the block is not for this text
        // (a two- or four-byte form among three-byte ones, most often).
        if ((~high & 0xFFFFFF) == 0)
            return 0;
        // Bit k of `kinds`: whether the kth character is a lead of three.
        uint32_t kinds;
        __asm__("pext %[starts], %[lead], %[kinds]" : [kinds] "=r"(kinds) : [lead] "r"(lead), [starts] "rm"(~high | lead));
        kinds &= 0xFF;
        uint32_t threes;
        __asm__("popcnt %[kinds], %[threes]" : [threes] "=r"(threes) : [kinds] "rm"(kinds));
        const size_t len = 8 + 2 * threes;
        // Within the block: every byte ASCII, a lead of three, or one of the
        // two continuation bytes that follow it.
        const uint32_t within = (uint32_t{1} << len) - 1;
        if ((((continuation ^ (lead << 1 | lead << 2)) | (high & ~continuation & ~lead)) & within) != 0)
            return 0;
        uint32_t overlong;
        __m128i u;
        __asm__("vbroadcasti32x4 (%[p]), %%ymm17\n\t"
                "vbroadcasti32x4 16(%[p]), %%ymm18\n\t"
                "vmovdqu8 %[gather], %%ymm19\n\t"
                "vpshufb %%ymm19, %%ymm17, %%ymm17\n\t"
                "vpshufb %%ymm19, %%ymm18, %%ymm18\n\t"
                "vpsllw $3, %%ymm19, %%ymm19\n\t"
                "vpmovb2m %%ymm19, %%k1\n\t"
                "vpblendmb %%ymm18, %%ymm17, %%ymm17%{%%k1%}\n\t"
                // A three-byte form's code point: (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | b2 & 0x3F.
                "vpandd %[low4]%{1to8%}, %%ymm17, %%ymm18\n\t"
                "vpslld $12, %%ymm18, %%ymm18\n\t"
                "vpsrld $2, %%ymm17, %%ymm19\n\t"
                "vpternlogd $0xF8, %[middle6]%{1to8%}, %%ymm19, %%ymm18\n\t"
                "vpsrld $16, %%ymm17, %%ymm19\n\t"
                "vpternlogd $0xF8, %[low6]%{1to8%}, %%ymm19, %%ymm18\n\t"
                // ASCII: its byte.
                "kmovd %[ascii], %%k2\n\t"
                "vpandd %[byte]%{1to8%}, %%ymm17, %%ymm18%{%%k2%}\n\t"
                "kmovd %[kinds], %%k3\n\t"
                "vpcmpud $1, %[shortest]%{1to8%}, %%ymm18, %%k3%{%%k3%}\n\t"
                "kmovd %%k3, %[overlong]\n\t"
                "vpmovdw %%ymm18, %[u]" LANES_VZEROUPPER
                : [u] "=x"(u), [overlong] "=r"(overlong)
                : [p] "r"(p), "m"(*reinterpret_cast<const unsigned char(*)[32]>(p)), [gather] "m"(t.gather[kinds]),
                  [low4] "m"(t.low4), [middle6] "m"(t.middle6), [low6] "m"(t.low6), [byte] "m"(t.byte),
                  [shortest] "m"(t.shortest), [ascii] "r"(~kinds & 0xFF), [kinds] "r"(kinds)
                : "cc" LANES_AVX512_CLOBBERS("xmm16", "xmm17", "xmm18", "xmm19", "k1", "k2", "k3"));
        if (overlong != 0 || (!nul && _mm_movemask_epi8(_mm_cmpeq_epi16(u, _mm_setzero_si128())) != 0))
            return 0;
        units = u;
        return len;
    }
#endif
#if defined(__x86_64__)
    // A window of up to 64 bytes of characters of one, two and three
    // bytes in any mix (mixed text: ASCII and CJK, and such as U+00A0
    // among them), for a target that writes it whole (see
    // lanes::wide_window); only in the kernels with VBMI2.  Two-byte forms
    // are computed only where the window has one (always: 0.96 on mixed
    // text).
    LANES_WIDE static lanes::wide_window wide_window(const unsigned char *p, bool nul)
        requires(engine::uses_vbmi2(K))
    {
        lanes::wide_window w;
        const __m512i v = _mm512_loadu_si512(p);
        const uint64_t high = _mm512_movepi8_mask(v);
        const uint64_t continuation = _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
        const uint64_t three = _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, _mm512_set1_epi8(static_cast<char>(0xF0))),
                                                      _mm512_set1_epi8(static_cast<char>(0xE0)));
        // C2-DF (C0 and C1 lead only overlong forms)
        const uint64_t two = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0xC2))),
                                                    _mm512_set1_epi8(0x1E));
        // The first byte that is none of: ASCII, a lead of two or three,
        // the continuation bytes after it (NUL unless `nul`).
        uint64_t bad = (continuation ^ (three << 1 | three << 2 | two << 1)) | (high & ~continuation & ~three & ~two);
        if (!nul)
            bad |= _mm512_testn_epi8_mask(v, v);
        const unsigned first_bad = static_cast<unsigned>(_tzcnt_u64(bad)); // 64 for none
        // A form that the first bad byte cuts, or that the window's end
        // does.  Where nothing is bad (the text read next is then
        // chosen by a branch, not by a chain through the masks), a lead
        // among the last two bytes, from the bytes alone.
        const unsigned end = 64 - (p[63] >= 0xC0 ? 1 : 0) - (p[62] >= 0xE0 ? 2 : 0);
        const uint64_t before = _bzhi_u64(~uint64_t{0}, first_bad);
        const uint64_t cut = (three & before & ~(before >> 2)) | (two & before & ~(before >> 1));
        const unsigned len = cut != 0 ? static_cast<unsigned>(_tzcnt_u64(cut)) : first_bad;
        unsigned chosen = end;
        if (len == end) [[likely]] {
            __asm__("" : "+r"(chosen)); // the bytes' length, not the masks'
        } else {
            chosen = len;
        }
        w.len = chosen;
        const uint64_t within = _bzhi_u64(~uint64_t{0}, w.len);
        w.threes = three & within;
        w.firsts = w.threes | (two & within);
        w.bytes = v;
        // Each form's code point, from its bytes picked by its first's
        // offset: (b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | b2 & 0x3F, or
        // (b0 & 0x1F) << 6 | b1 & 0x3F.
        using lanes::wide::pick_bytes;
        const __m512i firsts_at = _mm512_maskz_compress_epi8(w.firsts, _mm512_load_si512(lanes::wide_consts.iota));
        const __m512i offsets = lanes::wide::bytes_to_words(lanes::wide::half<0>(firsts_at));
        const __m512i b0 = pick_bytes(v, offsets);
        const __m512i b12 = pick_bytes(
            v, _mm512_add_epi16(_mm512_or_si512(offsets, _mm512_slli_epi16(offsets, 8)), _mm512_set1_epi16(0x0102)));
        const __m512i u3 = _mm512_ternarylogic_epi32(
            _mm512_slli_epi16(b0, 12), _mm512_and_si512(_mm512_srli_epi16(b12, 2), _mm512_set1_epi16(0x0FC0)),
            _mm512_and_si512(b12, _mm512_set1_epi16(0x3F)), 0xFE);
        w.units = u3;
        w.well_formed = _mm512_test_epi16_mask(u3, _mm512_set1_epi16(static_cast<short>(0xF800))); // not overlong
        if (w.firsts != w.threes) {
            const auto twos = static_cast<__mmask32>(_pext_u64(two, w.firsts));
            const __m512i u2 = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(b0, 6), _mm512_set1_epi16(0x07C0)),
                                               _mm512_and_si512(_mm512_srli_epi16(b12, 8), _mm512_set1_epi16(0x3F)));
            w.units = _mm512_mask_mov_epi16(u3, twos, u2);
            w.well_formed |= twos;
        }
        return w;
    }
#endif
    // The maximal subpart of an ill-formed sequence, or the whole of U+FFFE
    // or U+FFFF; 0 for a well-formed start that the input ends in.
    static size_t illegal_length(const unsigned char *p, size_t left)
    {
        if (p[0] < 0x80)
            return 0;
        const size_t len = lead(p[0]).len;
        const size_t k = well_formed_prefix(p, left);
        if (len == 0)
            return 1;
        if (k < len)
            return k == left ? 0 : k;
        return len == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE ? 3 : 0;
    }
};

#if defined(__SSE2__)
// The masks and marks of a three-byte form made from its code point in a
// 32-bit lane: (u >> 12) | (u << 2 & 0x3F00) | (u << 16 & 0x3F0000), and
// the form's fixed bits.
struct three_byte_form_bits {
    uint32_t second = 0x3F00, third = 0x3F0000, marks = 0x8080E0;
};
inline constexpr three_byte_form_bits form_bits{};
#endif

// No write_bmp: "?" or a three-byte form by the same stores needs the
// stores' addresses chosen by masks, or a masked store, and the output's
// length then waits for the table; each measured 7-25% slower than the
// branches on text with many "?".
template <engine::kernel_set K> struct run_target {
    static constexpr size_t max_len = 4; // the longest output of a character
    static constexpr bool ascii_is_byte = true;
    static constexpr bool ascii_is_le_unit = false;
    static bool prepare(conv_state *) { return true; }
    static int write(uint32_t cp, unsigned char *out, size_t room)
    {
        const auto tail = [&](int i, int shift) { out[i] = static_cast<unsigned char>(0x80 | ((cp >> shift) & 0x3F)); };
        if (cp < 0x80) {
            if (room < 1)
                return 0;
            out[0] = static_cast<unsigned char>(cp);
            return 1;
        }
        if (cp < 0x800) {
            if (room < 2)
                return 0;
            out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
            tail(1, 0);
            return 2;
        }
        if (cp < 0x10000) {
            if (room < 3)
                return 0;
            out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
            tail(1, 6);
            tail(2, 0);
            return 3;
        }
        if (room < 4)
            return 0;
        out[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
        tail(1, 12);
        tail(2, 6);
        tail(3, 0);
        return 4;
    }
#if defined(__SSE2__)
    // 8 units (characters of the BMP, none a surrogate), with room for 24
    // bytes.  When all are three-byte forms (CJK text), the forms are made
    // four lanes at a time, one 32-bit word each, and stored 4 bytes a form:
    // each store's fourth byte is the next form's first, and the last form
    // is stored as 3 bytes.  With Mixed (units of a block of several kinds,
    // as often all three-byte forms as not), in the SSSE3 and AVX-512
    // kernels, no branch on that: such units go as those of ASCII among
    // three-byte forms do.
    template <bool Mixed = false> static size_t write_units(__m128i units, unsigned char *out)
    {
        const __m128i zero = _mm_setzero_si128();
        const int short_forms =
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))), zero));
        const auto forms = [](__m128i u) {
            const __m128i six = _mm_set1_epi32(0x3F);
            __m128i f = _mm_or_si128(_mm_set1_epi32(0x8080E0), _mm_srli_epi32(u, 12));
            f = _mm_or_si128(f, _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(u, 6), six), 8));
            return _mm_or_si128(f, _mm_slli_epi32(_mm_and_si128(u, six), 16));
        };
        if (!(Mixed && engine::uses_ssse3(K)) && short_forms == 0) {
            if constexpr (engine::uses_ssse3(K)) {
                // Each register's four forms packed into its first 12
                // bytes, and stored by three stores that end at the 24th.
                const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
                const __m128i first = lanes::shuffle(forms(_mm_unpacklo_epi16(units, zero)), pick);
                const __m128i second = lanes::shuffle(forms(_mm_unpackhi_epi16(units, zero)), pick);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out), first);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12), second);
                const auto last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(second, 8)));
                memcpy(out + 20, &last, 4);
                return 24;
            }
            alignas(16) uint32_t w[8];
            _mm_store_si128(reinterpret_cast<__m128i *>(w), forms(_mm_unpacklo_epi16(units, zero)));
            _mm_store_si128(reinterpret_cast<__m128i *>(w + 4), forms(_mm_unpackhi_epi16(units, zero)));
            for (int k = 0; k < 7; ++k)
                memcpy(out + 3 * k, &w[k], 4);
            memcpy(out + 21, &w[7], 3);
            return 24;
        }
        // ASCII among three-byte forms (text out of Big5): each lane's byte
        // or its form, four lanes a register, packed by a shuffle.
        const __m128i ascii_lanes =
            _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
        if (engine::uses_ssse3(K) && _mm_movemask_epi8(ascii_lanes) == short_forms) {
            const auto one_byte = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii_lanes, zero)));
            if constexpr (engine::uses_avx512(K))
                return write_mixed_avx512(units, one_byte, out);
            size_t n = 0;
            const auto half = [&](__m128i u, __m128i ascii, unsigned pattern) __attribute__((always_inline)) {
                const __m128i words = _mm_or_si128(_mm_andnot_si128(ascii, forms(u)), _mm_and_si128(ascii, u));
                const auto &t = lanes::word_packing;
                const auto bytes = [&](const unsigned char(&shuffle)[16][16]) {
                    const __m128i pattern_of = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffle[pattern]));
                    return static_cast<uint32_t>(_mm_cvtsi128_si32(lanes::shuffle(words, pattern_of)));
                };
                if constexpr (engine::uses_avx512(K)) {
                    // One masked store of the 4 to 12 bytes (1.03 over
                    // the three on mixed and replacement-heavy text).
                    const __m128i pattern_of = _mm_load_si128(reinterpret_cast<const __m128i *>(t.shuffle[pattern]));
                    lanes::masked_store(out + n, lanes::shuffle(words, pattern_of), t.length[pattern]);
                } else {
                    // Three 4-byte stores that cover the 4 to 12 bytes
                    // exactly, without a branch on their number.
                    const uint32_t first = bytes(t.shuffle), middle = bytes(t.middle), last = bytes(t.last);
                    memcpy(out + n, &first, 4);
                    memcpy(out + n + t.middle_at[pattern], &middle, 4);
                    memcpy(out + n + t.length[pattern] - 4, &last, 4);
                }
                n += t.length[pattern];
            };
            half(_mm_unpacklo_epi16(units, zero), _mm_unpacklo_epi16(ascii_lanes, ascii_lanes), one_byte & 0xF);
            half(_mm_unpackhi_epi16(units, zero), _mm_unpackhi_epi16(ascii_lanes, ascii_lanes), one_byte >> 4);
            return n;
        }
        alignas(16) uint16_t u[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(u), units);
        size_t n = 0;
        for (int k = 0; k < 8; ++k)
            n += static_cast<size_t>(write(u[k], out + n, 3));
        return n;
    }
    // ASCII among three-byte forms, in the AVX-512 kernels: the 8 lanes'
    // forms made in one 32-byte register, each half packed by its shuffle
    // and stored by a masked store (bit k of `one_byte`: lane k is ASCII):
    // 1.03 to 1.05 over two halves of 4 lanes on mixed and replacement-heavy
    // text.  Instructions in place (see lanes::masked_store), in a function
    // of its own: inlined, the loop around it measured 0.97 on the
    // repertoire, whose blocks never come here.
    __attribute__((noinline)) static size_t write_mixed_avx512(__m128i units, unsigned one_byte, unsigned char *out)
    {
        const auto &t = lanes::word_packing;
        const unsigned low = one_byte & 0xF, high = one_byte >> 4 & 0xF;
        const size_t first = t.length[low], second = t.length[high];
        __asm__("vpmovzxwd %[units], %%ymm16\n\t"
                "vpsrld $12, %%ymm16, %%ymm17\n\t"
                "vpslld $2, %%ymm16, %%ymm18\n\t"
                "vpternlogd $0xF8, %[second]%{1to8%}, %%ymm18, %%ymm17\n\t"
                "vpslld $16, %%ymm16, %%ymm18\n\t"
                "vpternlogd $0xF8, %[third]%{1to8%}, %%ymm18, %%ymm17\n\t"
                "vpord %[marks]%{1to8%}, %%ymm17, %%ymm17\n\t"
                "kmovd %[ascii], %%k1\n\t"
                "vmovdqa32 %%ymm16, %%ymm17%{%%k1%}\n\t"
                "vmovdqu8 %[low_pattern], %%xmm18\n\t"
                "vinserti32x4 $1, %[high_pattern], %%ymm18, %%ymm18\n\t"
                "vpshufb %%ymm18, %%ymm17, %%ymm17\n\t"
                "kmovd %[low_mask], %%k2\n\t"
                "vmovdqu8 %%xmm17, (%[out])%{%%k2%}\n\t"
                "vextracti32x4 $1, %%ymm17, %%xmm17\n\t"
                "kmovd %[high_mask], %%k3\n\t"
                "vmovdqu8 %%xmm17, (%[out_high])%{%%k3%}" LANES_VZEROUPPER
                : "+m"(*reinterpret_cast<unsigned char(*)[24]>(out))
                : [units] "x"(units), [second] "m"(form_bits.second), [third] "m"(form_bits.third),
                  [marks] "m"(form_bits.marks), [ascii] "r"(one_byte), [low_pattern] "m"(t.shuffle[low]),
                  [high_pattern] "m"(t.shuffle[high]), [low_mask] "r"((1u << first) - 1),
                  [high_mask] "r"((1u << second) - 1), [out] "r"(out), [out_high] "r"(out + first)
                : "cc" LANES_AVX512_CLOBBERS("xmm16", "xmm17", "xmm18", "k1", "k2", "k3"));
        return first + second;
    }
#endif
};
} // namespace utf8

#endif
