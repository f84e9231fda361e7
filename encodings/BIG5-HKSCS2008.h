// Big5-HKSCS:2008: ASCII bytes, and two-byte characters of a lead byte
// 0x81-0xFE and a trail byte 0x40-0x7E or 0xA1-0xFE.
#ifndef BIG5_HKSCS2008_H
#define BIG5_HKSCS2008_H

#include <string.h>

#include "encodings/BIG5-HKSCS2008_tab.h"
#include "encodings/lane_pack.h"
#include "encodings/ascii_run.h"

extern "C" {
ICV_EXPORT extern const encoding_desc big5hk2008_desc;
// The same encoding as the modules from UTF-8 and UTF-16 write it: the
// placeholder characters too (big5hk::placeholder_code_tab).
ICV_EXPORT extern const encoding_desc big5hk2008_unicode_forms_desc;
// The same, with the HKSCS characters that older mappings stored in private
// use read as those characters (BEHAV_LEGACY_PUA selects it).
extern const encoding_desc big5hk2008_legacy_pua_desc;
// The same encoding, decoding through the full table: the source of the
// modules out of Big5-HKSCS:2008.
ICV_EXPORT extern const encoding_desc big5hk2008_full_desc;

int read_big5hk2008_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_big5hk2008_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int big5hk2008_full_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
int ucs4_to_big5hk2008_unicode_forms_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
int ucs4_to_big5hk2008_legacy_pua_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
size_t big5hk2008_to_ucs4(uint32_t *ucs4, const unsigned char *mb, size_t len);
size_t ucs4_to_big5hk(unsigned char *mb, uint32_t ucs4);

// The locale's dense wide characters (zh_HK.BIG5HK).
int read_big5hk2008_wchar(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_big5hk2008_wchar(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
}

namespace big5hk {
inline constexpr bool is_lead(unsigned b) { return b >= 0x81 && b <= 0xFE; }
inline constexpr bool is_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The Big5-HKSCS code that stands for a pinc, or 0 for a pinc that has none.
inline uint32_t code_of_pinc(uint32_t pinc)
{
    const int row = pair_tab_search(pinc_hkscs2008_tab, pinc);
    return row < 0 ? 0 : pinc_hkscs2008_tab[row].value;
}

// The four codes that Unicode spells as a letter and a combining mark.
inline bool is_pair_code(uint32_t code) { return code == 0x8862 || code == 0x8864 || code == 0x88A3 || code == 0x88A5; }

// The inc of a two-byte code as the reads give it: a pair code is its pinc.
inline uint32_t inc_of_code(uint32_t code)
{
    return is_pair_code(code) ? hkscs2008_pinc_tab[pair_tab_search(hkscs2008_pinc_tab, code)].value : code;
}

// The tables that the run loop's primitives read, of Big5-HKSCS:2008; a
// Big5 of another table (BIG5-WHATWG) gives its own of the same shape.  The
// four pair codes have no entry in the index (0) in both.
struct hkscs_tables {
    static const bmp_code_point_table &bmp_code_points() { return big5hk::bmp_code_points; }
    // The code point at a lead byte and a column of the index (0: none).
    static uint32_t index(unsigned lead, unsigned column) { return decode_index[lead - 0x81][column]; }
    static const unit_bytes_table &unit_bytes() { return big5hk::unit_bytes; }
    // The code of a code point of U+0080 or above, or 0.
    static uint32_t code_of(uint32_t cp) { return cp < 0x10000 ? code_of_bmp(cp) : big5hk::code_of(cp); }
};

// The length of the illegal character that a lead byte begins before the
// byte `next`, or 0 when the two make a code with a character (a pair code
// among them).  Before an ASCII byte that makes no such code with it, the
// lead byte is illegal alone and the ASCII byte is read next as itself;
// before any other byte, the two are one illegal character.
template <class Tables = hkscs_tables> inline size_t illegal_after_lead(unsigned lead, unsigned next)
{
    if (is_trail(next) && (Tables::index(lead, trail_column.of[next]) != 0 || is_pair_code(lead * 256u + next)))
        return 0;
    return next < 0x80 ? 1 : 2;
}

// The bytes of the character that starts at p, of n (n > 0), as reading
// divides text: a lead byte is the first of two unless an ASCII byte that
// is no trail byte follows it.  (Whether two bytes make a code with a
// character is the table's to say.)
inline size_t char_length(const unsigned char *p, size_t n)
{
    return n >= 2 && is_lead(p[0]) && (p[1] >= 0x80 || is_trail(p[1])) ? 2 : 1;
}

// Which bytes of text that begins with a character are codes' second
// bytes, by the mask of its lead bytes (bit k: byte k is 0x81-0xFE).  A run
// of lead bytes begins with a character (the byte before it is one alone or
// a code's second).  In it every other byte is a code's second, from its
// first to its last, and after a run of odd length so is the next byte: the
// carry of adding a run's first bit to the run marks where it ends.
constexpr uint64_t code_seconds(uint64_t leads)
{
    constexpr uint64_t even = 0x5555555555555555;
    const uint64_t run_starts = leads & ~(leads << 1);
    return ((leads ^ (leads + (run_starts & even))) & ~even) | ((leads ^ (leads + (run_starts & ~even))) & even);
}

// The bytes of 8 characters from a byte that begins one, by the lead bytes
// among the 15 there (bit k: byte k is 0x81-0xFE; the 8th character begins
// by the 15th byte): a lead byte begins a code of two.  The next block
// waits for a block's length, which one load gives sooner than the count
// of the runs of lead bytes (measured 1.08 on text of CJK and short runs
// of ASCII).
struct block_lengths_table {
    unsigned char of[1 << 15];

    constexpr block_lengths_table() : of()
    {
        for (unsigned leads = 0; leads < (1u << 15); ++leads) {
            unsigned at = 0;
            for (int c = 0; c < 8; ++c)
                at += 1 + (leads >> at & 1);
            of[leads] = static_cast<unsigned char>(at);
        }
    }
};
extern const block_lengths_table block_lengths;
// By the same mask, where the 8 characters begin (the 7th by the 13th
// byte, so that the first 13 bytes say where): 64 KiB, which take the
// place of the count of the runs and of the offsets of their bits.
struct block_starts_table {
    alignas(8) unsigned char of[1 << 13][8];

    constexpr block_starts_table() : of()
    {
        for (unsigned leads = 0; leads < (1u << 13); ++leads) {
            unsigned at = 0;
            for (int c = 1; c < 8; ++c) {
                at += 1 + (leads >> at & 1);
                of[leads][c] = static_cast<unsigned char>(at);
            }
        }
    }
};
extern const block_starts_table block_starts;

// The run loop's primitives (generic_iconv/run_loop.h).  The source decodes
// through the full table (the modules out of Big5-HKSCS); the pair codes,
// which the read makes pincs, are the steps'.  K: the kernel set; Tables:
// the encoding's tables; StartsByTable: where the characters of a mixed
// block begin comes from block_starts (for a target whose writing of a
// block takes many instructions: UTF-8, 1.11 on text of CJK and short runs
// of ASCII; into 16-bit units, where the block's wait for the table counts
// more, 0.97).
template <engine::kernel_set K, class Tables = hkscs_tables, bool StartsByTable = false> struct basic_run_source {
    // The read table's entry for the two bytes at p.
    static uint32_t bmp_code_point(const unsigned char *p)
    {
        return Tables::bmp_code_points().of[(p[0] & 0x7Fu) << 8 | p[1]];
    }
    static constexpr size_t max_len = 2; // the longest character
    static constexpr size_t ascii_unit = 1;
    static bool prepare(conv_state *, const unsigned char *, size_t) { return true; }
    static size_t read(const unsigned char *p, size_t left, uint32_t &cp)
    {
        if (p[0] < 0x80) {
            cp = p[0];
            return 1;
        }
        if (left < 2 || !is_lead(p[0]))
            return 0;
        // The BMP in one load; the rest, plane 2 among it, in full below.
        cp = bmp_code_point(p);
        if (cp != 0)
            return 2;
        // The pair codes have no entry in the index (0), like the codes
        // without a character: both are the steps'.
        const unsigned column = trail_column.of[p[1]];
        if (column == 0xFF)
            return 0;
        cp = Tables::index(p[0], column);
        return cp != 0 ? 2 : 0;
    }
    // Under the policy that writes "?" for illegal input, a byte that is an
    // illegal character alone (0x80, 0xFF) read as "?" where a code of the
    // BMP is read, without a branch between the two: text that another
    // converter wrote with such a byte for each character it lacked
    // alternates between them at random.  p[0] is not ASCII, and two bytes
    // are there; 0 for what read() must see.
    static size_t read_replacing(const unsigned char *p, uint32_t rep, uint32_t &cp)
    {
        const uint32_t lead = is_lead(p[0]);
        // 0 for 0x80 and 0xFF, whose replacement is or-ed in by a mask (a
        // select here is compiled as a branch)
        cp = bmp_code_point(p) | ((lead - 1) & rep);
        return cp == 0 ? 0 : 1 + lead;
    }
    static size_t ascii_to_bytes(const unsigned char *p, size_t left, unsigned char *out, size_t room, bool nul, bool)
    {
        return ascii_run::copy<1, K>(p, left, out, room, nul); // ASCII is ASCII in both
    }
#if defined(__SSE2__)
    // Bit k set when byte k of v is 0x81-0xFE, a byte that may lead a code.
    static int lead_bytes(__m128i v)
    {
        return _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-128)), _mm_cmplt_epi8(v, _mm_set1_epi8(-1))));
    }
    // Blocks of 8 two-byte codes whose characters are in the BMP (the bulk
    // of CJK text), as the native 16-bit lanes of a register: a byte of
    // 0x81-0xFE at every even offset is a lead byte, as the first is, so
    // the block is 8 codes; the table says which have such a character.
    // (Blocks that mix ASCII in, measured, lost more on the runs of ASCII
    // than they won.)
    static size_t units_block(const unsigned char *p, __m128i &units)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int leads = lead_bytes(v);
        if ((leads & 0x5555) != 0x5555)
            return 0;
        // Each code loaded from memory as a 16-bit word (x86 is little
        // endian: the lead byte low, the second above it), whose bytes
        // swapped, less the lead's top bit, are the table's index.
        const __m128i u = lanes::eight([&](auto k) {
            uint16_t w;
            memcpy(&w, p + 2 * decltype(k)::value, 2);
            return Tables::bmp_code_points().of[static_cast<uint16_t>(w << 8 | w >> 8) & 0x7FFF];
        });
        units = u;
        return _mm_movemask_epi8(_mm_cmpeq_epi16(u, _mm_setzero_si128())) == 0 ? 16 : 0;
    }
    // Blocks of 8 characters of every kind that the loop takes, in any
    // mix: two-byte codes of the BMP, ASCII (NUL only with `nul`), and with
    // `replace` 0x80 and 0xFF as rep; their code points as the native
    // 16-bit lanes of a register, and their bytes, or 0 for anything else.
    // 17 bytes may be read.  Only in the SSSE3 kernels; where the run of
    // each kind is short (text with a byte that another converter wrote for
    // each character it lacked), this takes no branch on the kinds.
    __attribute__((always_inline)) static size_t mixed_block(const unsigned char *p, bool replace, bool nul, uint16_t rep, __m128i &units)
        requires(engine::uses_ssse3(K))
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        const auto leads = static_cast<uint32_t>(lead_bytes(v));
        // Where the 8 characters begin, as shuffle indexes, and the bytes
        // they take (the next block waits for their number: one load).
        __m128i at;
        if constexpr (StartsByTable) {
            at = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block_starts.of[leads & 0x1FFF]));
        } else {
            at = lanes::first_eight_offsets(~static_cast<uint32_t>(code_seconds(leads)) & 0xFFFF);
        }
        const size_t length = block_lengths.of[leads & 0x7FFF];
        // Each character's first byte, and the byte after it, as 16-bit lanes.
        const __m128i first = _mm_unpacklo_epi8(lanes::shuffle(v, at), zero);
        const __m128i after = _mm_unpacklo_epi8(lanes::shuffle(next, at), zero);
        // The table's indexes taken from the register by two moves and
        // shifts (1.02 into 16-bit units on text of CJK and short runs of
        // ASCII, over a store and 8 loads); the compiler, left to itself,
        // extracts each lane.
        const __m128i index = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(first, _mm_set1_epi16(0x7F)), 8), after);
        auto low = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
        auto high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(index, index)));
        __asm__("" : "+r"(low), "+r"(high));
        const __m128i table = lanes::eight([&](auto k) {
            constexpr int lane = decltype(k)::value;
            return Tables::bmp_code_points().of[static_cast<uint16_t>((lane < 4 ? low : high) >> (16 * (lane & 3)))];
        });
        const __m128i code = _mm_and_si128(_mm_cmpgt_epi16(first, _mm_set1_epi16(0x80)),
                                           _mm_cmplt_epi16(first, _mm_set1_epi16(0xFF)));
        const __m128i stray = _mm_andnot_si128(code, _mm_cmpgt_epi16(first, _mm_set1_epi16(0x7F))); // 0x80, 0xFF
        __m128i bad = _mm_and_si128(code, _mm_cmpeq_epi16(table, zero)); // a code the steps take
        if (!replace)
            bad = _mm_or_si128(bad, stray);
        if (!nul)
            bad = _mm_or_si128(bad, _mm_cmpeq_epi16(first, zero));
        if (_mm_movemask_epi8(bad) != 0)
            return 0;
        const __m128i single =
            _mm_or_si128(_mm_andnot_si128(stray, first), _mm_and_si128(stray, _mm_set1_epi16(static_cast<short>(rep))));
        units = _mm_or_si128(_mm_and_si128(code, table), _mm_andnot_si128(code, single));
        return length;
    }
#endif
#if defined(__x86_64__)
    // Up to 32 characters of the kinds mixed_block takes, from the 64
    // bytes at p (a character whose second byte is beyond them is not
    // taken), as a lanes::wide_units: up to the first that is not such.
    // Only in the kernels with VBMI2.
    LANES_WIDE static lanes::wide_units wide_units(const unsigned char *p, bool replace, bool nul, uint16_t rep)
        requires(engine::uses_vbmi2(K))
    {
        lanes::wide_units w;
        const __m512i v = _mm512_loadu_si512(p);
        const uint64_t leads = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0x81))),
                                                      _mm512_set1_epi8(0x7E));
        const uint64_t seconds = code_seconds(leads);
        // A lead byte last: its second is beyond.
        const auto cut = static_cast<unsigned>((leads & ~seconds) >> 63);
        const uint64_t starts = ~seconds & ~(uint64_t{cut} << 63);
        const auto all = static_cast<unsigned>(_mm_popcnt_u64(starts));
        unsigned chars = 32, len;
        if (all > 32) {
            len = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << 32, starts)));
        } else {
            chars = all;
            len = 64 - cut;
        }
        // Each character's first byte and the byte after it, in a 16-bit
        // lane: the first above, so that the lane less the lead's top bit
        // is the read table's index.
        const __m512i firsts_at = _mm512_maskz_compress_epi8(starts, _mm512_load_si512(lanes::wide_consts.iota));
        const __m512i offsets = lanes::wide::bytes_to_words(lanes::wide::half<0>(firsts_at));
        const __m512i pair = lanes::wide::pick_bytes(
            v, _mm512_or_si512(_mm512_slli_epi16(offsets, 8), _mm512_add_epi16(offsets, _mm512_set1_epi16(1))));
        const __m512i first = _mm512_srli_epi16(pair, 8);
        const auto lanes_in = static_cast<uint32_t>(_bzhi_u64(~uint64_t{0}, chars));
        const uint32_t code = _mm512_mask_cmplt_epu16_mask(
            lanes_in, _mm512_sub_epi16(first, _mm512_set1_epi16(0x81)), _mm512_set1_epi16(0x7E));
        const uint32_t stray = _mm512_mask_cmpge_epu16_mask(lanes_in & ~code, first, _mm512_set1_epi16(0x80));
        const __m512i index = _mm512_and_si512(pair, _mm512_set1_epi16(0x7FFF));
        // The codes' indexes side by side, and their table entries loaded
        // four a 64-bit word (a gather measured 0.97 on mixed text), then
        // put back in the codes' lanes.
        alignas(64) uint64_t quads[8];
        _mm512_store_si512(quads, _mm512_maskz_compress_epi16(code, index));
        const uint16_t *table = Tables::bmp_code_points().of;
        const auto quad = [&](unsigned i) __attribute__((always_inline)) {
            const uint64_t q = quads[i];
            uint64_t e = 0;
            for (unsigned k = 0; k < 4; ++k)
                e |= uint64_t{table[static_cast<uint16_t>(q >> 16 * k)]} << 16 * k;
            return static_cast<long long>(e);
        };
        __m128i q45 = _mm_setzero_si128(), q67 = _mm_setzero_si128();
        if (_mm_popcnt_u32(code) > 16) {
            q45 = _mm_set_epi64x(quad(5), quad(4));
            q67 = _mm_set_epi64x(quad(7), quad(6));
        }
        const __m512i packed = _mm512_inserti32x4(
            _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(_mm_set_epi64x(quad(1), quad(0))),
                                                  _mm_set_epi64x(quad(3), quad(2)), 1),
                               q45, 2),
            q67, 3);
        const __m512i cp = _mm512_maskz_expand_epi16(code, packed);
        uint32_t stops = _mm512_mask_testn_epi16_mask(code, cp, cp); // the steps'
        if (!replace)
            stops |= stray;
        if (!nul)
            stops |= _mm512_mask_testn_epi16_mask(lanes_in, first, first);
        if (stops != 0) {
            chars = static_cast<unsigned>(_tzcnt_u32(stops));
            len = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << chars, starts)));
        }
        const uint32_t taken = static_cast<uint32_t>(_bzhi_u64(~uint64_t{0}, chars));
        w.units = _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(first, stray, _mm512_set1_epi16(static_cast<short>(rep))),
                                        code, cp);
        w.read = chars == 0 ? 0 : len;
        w.chars = chars;
        w.mixed = stops == 0 && (code & taken) != 0 && (code & taken) != taken;
        return w;
    }
#endif
    static size_t ascii_to_units(const unsigned char *p, size_t left, unsigned char *out, size_t room, bool nul, bool)
    {
        return ascii_run::copy<2, K>(p, left, out, room, nul);
    }
    // The length of the illegal character at p, as the read gives it, or 0
    // when it is no illegal character the loop may replace (a pair code, a
    // lead byte that the input ends in).
    static size_t illegal_length(const unsigned char *p, size_t left)
    {
        if (p[0] < 0x80)
            return 0;
        if (!is_lead(p[0]))
            return 1; // 0x80, 0xFF
        return left < 2 ? 0 : illegal_after_lead<Tables>(p[0], p[1]);
    }
};

// The placeholder character's code (placeholder_code_tab), or 0.
inline uint32_t placeholder_code(uint32_t cp)
{
    const int row = pair_tab_search(placeholder_code_tab, cp);
    return row < 0 ? 0 : placeholder_code_tab[row].value;
}

// The target of the modules into Big5-HKSCS; `Placeholders`: as the
// Unicode-form modules write it, the placeholder characters too (their
// units are marked for the step, which asks the state's descriptor).
// `LegacyPua`: the descriptor also writes characters that the table says
// have no counterpart (the private-use pairs), so the loop leaves every
// such character to the step rather than dropping it or writing "?".
template <engine::kernel_set K, bool Placeholders, bool LegacyPua = false, class Tables = hkscs_tables>
struct basic_run_target {
    static constexpr bool table_is_partial = LegacyPua;
    static constexpr size_t max_len = 2; // the longest output of a character
    static constexpr bool ascii_is_byte = true;
    static constexpr bool ascii_is_le_unit = false;
    static bool prepare(conv_state *) { return true; }
    static int write(uint32_t cp, unsigned char *out, size_t room)
    {
        if (cp < 0x80) {
            if (room < 1)
                return 0;
            out[0] = static_cast<unsigned char>(cp);
            return 1;
        }
        uint32_t code = Tables::code_of(cp);
        if constexpr (Placeholders) {
            if (code == 0)
                code = placeholder_code(cp);
        }
        if (code == 0)
            return -1;
        if (room < 2)
            return 0;
        out[0] = static_cast<unsigned char>(code >> 8);
        out[1] = static_cast<unsigned char>(code);
        return 2;
    }
    // A 16-bit Unicode unit's bytes, as unit_bytes_table gives them.
    static constexpr unsigned char unit_marker = unit_bytes_table::marker;
    static constexpr unsigned char unit_none = unit_bytes_table::none;
    static const unsigned char *unit_bytes_of(uint32_t u) { return Tables::unit_bytes().of[u]; }
#if defined(__SSE2__)
    // 8 units (native 16-bit lanes) written from the table, with room for
    // 16 bytes: the bytes written, or 0, writing nothing, when the table
    // marks one of them; with `replace`, units without counterpart are
    // written as "?" instead, and `replaced` counts them (with Often, taken
    // as frequent: no branch on whether there are any; with LeavesMixed,
    // 0 for units that are not all ASCII nor all two-byte codes, which the
    // caller writes otherwise).  The table's entries, in memory order, go
    // into one register, the markers are found with one compare, and the
    // lengths come from the units (ASCII is one byte).
    template <bool Often = false, bool LeavesMixed = false>
    static size_t write_units(__m128i units, unsigned char *out, bool replace, size_t &replaced)
    {
        return write_entries<Often, true, LeavesMixed>(
            units, [&](auto k) { return static_cast<uint16_t>(_mm_extract_epi16(units, decltype(k)::value)); }, out,
            replace, replaced);
    }
    // The same for units that are also in memory at `memory` (native
    // order), which are loaded from there: measured 1.5x the lane
    // extractions on CJK text.
    template <bool Often = false, bool LeavesMixed = false>
    static size_t write_units(__m128i units, const unsigned char *memory, unsigned char *out, bool replace,
                              size_t &replaced)
    {
        const auto unit = [&](auto k) {
            uint16_t u;
            memcpy(&u, memory + 2 * decltype(k)::value, 2);
            return u;
        };
        return write_entries<Often, true, LeavesMixed>(units, unit, out, replace, replaced);
    }

    // The same for 8 units in memory, none of them ASCII, from a source that
    // makes them there (when it makes them one by one, a register loaded
    // from them waits for their stores: measured a fifth slower than this
    // on CJK text).
    // (With LeavesReplaced, 0 for a block with a "?": the caller writes it
    // by write_units_replacing.)
    template <bool LeavesReplaced = false>
    static size_t write_units(const uint16_t (&units)[8], unsigned char *out, bool replace, size_t &replaced)
    {
        return write_entries<false, false, LeavesReplaced>(
            _mm_setzero_si128(), [&](auto k) { return units[decltype(k)::value]; }, out, replace, replaced);
    }

#if defined(__x86_64__)
    // A source's wide window written whole, or up to its first character
    // that the table marks (or that has no counterpart, without
    // `replace`): each character of several bytes becomes its two bytes
    // in place of its first two, or "?" in place of its first, and the
    // rest of its bytes are dropped.
    struct wide_written {
        unsigned read, written, chars, replaced;
    };
    LANES_WIDE static wide_written write_wide(const lanes::wide_window &w, unsigned char *out, bool replace)
        requires(engine::uses_vbmi2(K))
    {
        const unsigned forms = static_cast<unsigned>(_mm_popcnt_u64(w.firsts));
        const uint32_t lanes_in = static_cast<uint32_t>(_bzhi_u64(~uint64_t{0}, forms));
        // Each unit's entry, by gathers of 4 bytes (the last unit read is
        // U+FFFE, which the table marks as U+FFFF).
        const __m512i units = _mm512_min_epu16(w.units, _mm512_set1_epi16(static_cast<short>(0xFFFE)));
        __m256i high = _mm256_setzero_si256();
        if (forms > 16)
            high = entries_of<1>(units, lanes_in);
        __m512i entries = lanes::wide::with_high(_mm512_castsi256_si512(entries_of<0>(units, lanes_in)), high);
        const uint32_t marked = _mm512_mask_cmpeq_epi16_mask(
            lanes_in, _mm512_and_si512(entries, _mm512_set1_epi16(0xFF)), _mm512_set1_epi16(unit_marker));
        uint32_t none =
            _mm512_mask_cmpeq_epi16_mask(lanes_in, entries, _mm512_set1_epi16(unit_marker | unit_none << 8));
        const uint32_t stops = (marked & ~none) | (lanes_in & ~w.well_formed) | (replace ? 0 : none);
        uint64_t firsts = w.firsts;
        unsigned len = w.len;
        if (stops != 0) {
            const unsigned k = static_cast<unsigned>(_tzcnt_u32(stops));
            len = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << k, firsts)));
            firsts = _bzhi_u64(firsts, len);
            none = _bzhi_u32(none, k);
        }
        entries = _mm512_mask_mov_epi16(entries, none, _mm512_set1_epi16('?'));
        const __m512i placed = _mm512_mask_expand_epi8(w.bytes, firsts | firsts << 1, entries);
        const uint64_t threes = w.threes & _bzhi_u64(~uint64_t{0}, len);
        const uint64_t kept = _bzhi_u64(~uint64_t{0}, len) & ~(threes << 2) & ~(_pdep_u64(none, firsts) << 1);
        const unsigned written = static_cast<unsigned>(_mm_popcnt_u64(kept));
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~uint64_t{0}, written), _mm512_maskz_compress_epi8(kept, placed));
        return {len, written,
                len - static_cast<unsigned>(_mm_popcnt_u64(firsts)) - static_cast<unsigned>(_mm_popcnt_u64(threes)),
                static_cast<unsigned>(_mm_popcnt_u32(none))};
    }
    // 32 units of a 16-bit source in memory (native order) written whole,
    // or up to the first that the table marks (or that has no counterpart,
    // without `replace`): each as its entry, ASCII and "?" one byte.  The
    // units are read four a 64-bit word and their entries inserted straight
    // from the table, 8 a register, as in the blocks (a gather measured
    // 0.73, entries four a 64-bit word 0.72); one compress drops the bytes
    // left over.
    LANES_WIDE static wide_written write_unit_window(const unsigned char *units, unsigned char *out, bool replace)
        requires(engine::uses_vbmi2(K))
    {
        const auto eight = [&](unsigned i) __attribute__((always_inline)) {
            uint64_t q[2];
            memcpy(q, units + 16 * i, 16);
            return lanes::eight([&](auto k) {
                constexpr int j = decltype(k)::value;
                uint16_t e;
                memcpy(&e, Tables::unit_bytes().of[static_cast<uint16_t>(q[j / 4] >> 16 * (j % 4))], 2);
                return e;
            });
        };
        __m512i entries = _mm512_inserti32x4(
            _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(eight(0)), eight(1), 1), eight(2), 2),
            eight(3), 3);
        // The markers' bytes (no code has a byte 0xFF): the first of every
        // marked unit's entry, the second of those for the step.  The
        // window ends before the first such unit (or the first marked at
        // all, without `replace`); the units before it that are marked have
        // no counterpart.
        const uint64_t ff = _mm512_cmpeq_epi8_mask(entries, _mm512_set1_epi8(static_cast<char>(unit_marker)));
        static_assert(unit_marker == 0xFF && unit_none == 0);
        constexpr uint64_t seconds = 0xAAAAAAAAAAAAAAAA;
        const uint64_t stops = replace ? ff & seconds : ff;
        unsigned len = 64;
        if (stops != 0)
            len = static_cast<unsigned>(_tzcnt_u64(stops)) & ~1u;
        // "?" in place of the markers, and the bytes written: all but the
        // second of ASCII and "?", which is 0 (no code's bytes are).
        entries = _mm512_mask_mov_epi8(entries, ff, _mm512_set1_epi8('?'));
        const uint64_t kept = _bzhi_u64(_mm512_test_epi8_mask(entries, entries), len);
        const unsigned written = static_cast<unsigned>(_mm_popcnt_u64(kept));
        _mm512_mask_storeu_epi8(out, _bzhi_u64(~uint64_t{0}, written), _mm512_maskz_compress_epi8(kept, entries));
        return {len, written, len / 2, static_cast<unsigned>(_mm_popcnt_u64(_bzhi_u64(ff & ~seconds, len)))};
    }
    // The same 8 units (none ASCII) with "?" for those without
    // counterpart, without a branch on whether there are any, with room for
    // 16 bytes: the bytes written, or 0 when the table marks one for the
    // step.  The markers' bytes come from one compare (no code has a byte
    // 0xFF), a compress drops the second byte of each "?", and a masked
    // store writes no further than the block.
    struct block_written {
        unsigned written, replaced;
    };
    LANES_WIDE static block_written write_units_replacing(const uint16_t (&units)[8], unsigned char *out)
        requires(engine::uses_vbmi2(K))
    {
        const __m128i v = lanes::eight([&](auto k) {
            uint16_t e;
            memcpy(&e, Tables::unit_bytes().of[units[decltype(k)::value]], 2);
            return e;
        });
        const auto ff = static_cast<uint32_t>(_mm_cmpeq_epi8_mask(v, _mm_set1_epi8(static_cast<char>(unit_marker))));
        if ((ff & 0xAAAA) != 0)
            return {0, 0};
        const __m128i q = _mm_mask_mov_epi8(v, static_cast<__mmask16>(ff), _mm_set1_epi8('?'));
        const auto kept = static_cast<__mmask16>(_mm_test_epi8_mask(q, q));
        const auto replaced = static_cast<unsigned>(_mm_popcnt_u32(ff));
        _mm_mask_storeu_epi8(out, static_cast<__mmask16>(_bzhi_u32(0xFFFF, 16 - replaced)),
                             _mm_maskz_compress_epi8(kept, q));
        return {16 - replaced, replaced};
    }
#endif

  private:
#if defined(__x86_64__)
    // The entries of the units of a half of the register (H), for the
    // lanes of `in`, by a gather of 4 bytes each.
    template <int H> LANES_WIDE static __m256i entries_of(__m512i units, uint32_t in)
    {
        return lanes::wide::gather_words(Tables::unit_bytes().of, lanes::wide::half<H>(units),
                                         static_cast<__mmask16>(in >> 16 * H));
    }
#endif
    template <bool Often, bool MayBeAscii = true, bool LeavesMixed = false, class Unit>
    static size_t write_entries(__m128i units, Unit unit, unsigned char *out, bool replace, size_t &replaced)
    {
        const __m128i zero = _mm_setzero_si128();
        __m128i is_ascii = zero;
        int ascii = 0;
        if constexpr (MayBeAscii) {
            is_ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
            ascii = _mm_movemask_epi8(is_ascii);
            if (ascii == 0xFFFF && _mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)) == 0) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(units, units));
                return 8;
            }
        }
        // Each unit's entry inserted straight from the table.
        __m128i v = lanes::eight([&](auto k) {
            uint16_t e;
            memcpy(&e, Tables::unit_bytes().of[unit(k)], 2);
            return e;
        });
        // x86 is little endian: an entry's first byte is its lane's low byte.
        const int marked = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(unit_marker))));
        if (Often || (marked & 0x5555) != 0) {
            // Units without counterpart become "?", one byte; a unit for
            // the general step, never.  Where they are frequent, no branch
            // on whether there are any, though the block's length then
            // waits for the table.
            constexpr short none_entry = unit_marker | unit_none << 8;
            const __m128i none = _mm_cmpeq_epi16(v, _mm_set1_epi16(none_entry));
            const int none_bits = _mm_movemask_epi8(none);
            if ((!Often && !replace) || (marked & 0x5555 & ~none_bits) != 0)
                return 0;
            is_ascii = _mm_or_si128(is_ascii, none);
            ascii |= none_bits;
            if constexpr (Often) {
                // Fewer instructions, where every block comes here: "?" by
                // the bits that turn the entry into it, and the lanes
                // counted by the table of bytes' bits.  (The same in the
                // usual blocks, where "?" is rare, gained nothing and
                // measured 0.95 on CJK text from UTF-16LE into
                // BIG5-WHATWG.)
                v = _mm_xor_si128(v, _mm_and_si128(none, _mm_set1_epi16(none_entry ^ '?')));
                replaced = lanes::offsets.count[_mm_movemask_epi8(_mm_packs_epi16(none, none)) & 0xFF];
            } else {
                v = _mm_or_si128(_mm_andnot_si128(none, v), _mm_and_si128(none, _mm_set1_epi16('?')));
                // The lanes counted by halves (the baseline has no popcnt,
                // and the library's call would spill the registers in use).
                unsigned c = static_cast<unsigned>(none_bits) & 0x5555;
                c = (c & 0x3333) + (c >> 2 & 0x3333);
                c = (c + (c >> 4)) & 0x0F0F;
                replaced = (c + (c >> 8)) & 0x1F;
            }
        }
        if (!Often && ascii == 0) [[likely]] { // CJK text
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
            return 16;
        }
        if constexpr (LeavesMixed)
            return 0;
        // ASCII and two-byte codes mixed.  Where "?" is frequent, by one
        // masked store where the processor has them (1.1 where "?" is one
        // character in 7; in the usual blocks, 0.94 to 0.98).
        const auto one_byte = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(is_ascii, is_ascii)));
        if constexpr (Often && engine::uses_avx512(K))
            return lanes::pack_avx512(v, one_byte, out);
        if constexpr (engine::uses_ssse3(K))
            return lanes::pack_ssse3(v, one_byte, out);
        else
            return lanes::pack(v, one_byte, out);
    }
#endif
};
template <engine::kernel_set K> using run_source = basic_run_source<K>;
template <engine::kernel_set K> using run_target = basic_run_target<K, false>;
template <engine::kernel_set K> using unicode_forms_run_target = basic_run_target<K, true>;
template <engine::kernel_set K> using legacy_pua_run_target = basic_run_target<K, true, true>;
} // namespace big5hk

#endif
