// Runs of plain characters of this module's binding, converted without the
// general step: ASCII in blocks, other characters through the mapping index,
// byte-order marks dropped, characters without counterpart replaced by "?"
// or dropped as the flags say.  Everything else (composition starters,
// illegal units, NUL in string mode, hex and transliteration policies, a
// character that does not fit) is left to the general step, which the
// engine runs for that one character before coming back here.
//
// Each character is converted exactly as a step would: its whole output or
// nothing, the input moved past it only when written, and the run ends as
// soon as the output is exactly full.
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.h"
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "generic_iconv/engine_internal.h"

namespace {

inline uint32_t unit_at(const unsigned char *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }

#if defined(__SSE2__)
// Converts the 16 units at `in` to 16 bytes at `out` when all are ASCII
// (and, in string mode, none is NUL); false, writing nothing, otherwise.
inline bool ascii_block(const unsigned char *in, unsigned char *out, bool nul_is_plain)
{
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), zero));
    if (!nul_is_plain)
        mask &= ~(_mm_movemask_epi8(_mm_cmpeq_epi16(a, zero)) | _mm_movemask_epi8(_mm_cmpeq_epi16(b, zero)));
    if (mask != 0xFFFF)
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
    return true;
}
#endif

// Converts ASCII and two-byte characters that have a code, while there is
// room for each: the bulk of any text.  Returns at anything else.  Works on
// locals rather than the cursor: stores through the output pointer could
// otherwise alias the cursor and force it back to memory every time.
inline void plain_run(engine::cursor &c, bool nul_is_plain)
{
    // No character writes more bytes than its unit takes, so the room that
    // the run can use is at most the input's length.  Clamping it keeps
    // `out_end` inside the caller's buffer whatever count the caller gave
    // (any count up to SIZE_MAX is valid, and `out + count` would not be).
    const size_t units_bytes = c.in_left & ~size_t{1};
    const unsigned char *in = c.in;
    const unsigned char *const in_end = in + units_bytes;
    unsigned char *out = c.out;
    unsigned char *const out_end = out + std::min(c.out_left, units_bytes);
    while (in < in_end && out < out_end) {
        const uint32_t u = unit_at(in);
        if (u < 0x80) {
            if (u == 0 && !nul_is_plain)
                break;
            // Short runs of ASCII (a space, a word between Chinese) one by
            // one; checking for a block at every one measured slower.
            const ptrdiff_t units = std::min<ptrdiff_t>({8, (in_end - in) / 2, out_end - out});
            const unsigned char *const stop = in + 2 * units;
            while (in < stop) {
                const uint32_t v = unit_at(in);
                if (v >= 0x80 || (v == 0 && !nul_is_plain))
                    break;
                *out++ = static_cast<unsigned char>(v);
                in += 2;
            }
            if (in != stop)
                continue;
#if defined(__SSE2__)
            // A longer run goes 16 units at a time.
            while (in_end - in >= 32 && out_end - out >= 16 && ascii_block(in, out, nul_is_plain)) {
                in += 32;
                out += 16;
            }
#endif
            continue;
        }
        if ((u | 0x20) == 0xEA)
            break; // U+00CA, U+00EA: may begin a composition
        const uint32_t code = big5hk::code_of_bmp(u);
        if (code == 0 || out_end - out < 2)
            break;
        const uint16_t be = __builtin_bswap16(static_cast<uint16_t>(code));
        memcpy(out, &be, 2);
        in += 2;
        out += 2;
    }
    c.in_left -= static_cast<size_t>(in - c.in);
    c.in = in;
    c.out_left -= static_cast<size_t>(out - c.out);
    c.out = out;
}

void ucs2le_to_big5hk2008_run(conv_state *st, engine::cursor &c)
{
    if (c.in_left < 2)
        return;
    // The first read settles the byte order; it is fixed little endian.
    auto *udata = static_cast<unicode_udata *>(st->from_enc_udata);
    if (ucs::field(udata, ucs::endianness_set_shift) == 0)
        set_endianness(udata, c.in);
    if (ucs::field(udata, ucs::little_endian_shift) != 1)
        return;

    const bool nul_is_plain = !st->via_iconvstr;
    // Characters without counterpart stay in the run when they are dropped
    // or become "?"; hex text, transliteration and the strict policy are the
    // general step's.
    const bool discard = st->flags & BEHAV_NON_ID_DISCARD;
    const bool non_id_in_run =
        discard || (!(st->flags & (BEHAV_NON_ID_REPLACE_HEX | BEHAV_NON_ID_FAIL)) &&
                    (!(st->flags & BEHAV_NON_ID_TRANSLITERATE) || st->transliterate_fn == NULL));
    for (;;) {
        const unsigned char *before = c.in;
        plain_run(c, nul_is_plain);
        if (c.in_left < 2 || c.out_left == 0)
            return;
        if (c.in != before)
            continue;
        // One character that neither run takes.
        const uint32_t u = unit_at(c.in);
        if (u == 0xFEFF) {
            // no character: consumed, nothing written
        } else if (u < 0x80 || u == 0x00CA || u == 0x00EA || (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE ||
                   big5hk::code_of_bmp(u) != 0 || !non_id_in_run) {
            // NUL in string mode, a composition starter, an illegal unit, a
            // character without room, or a policy of the general step
            return;
        } else {
            ++st->total; // no counterpart
            if (!discard) {
                *c.out++ = '?'; // the target's replacement character
                --c.out_left;
            }
        }
        c.in += 2;
        c.in_left -= 2;
    }
}

} // namespace

namespace engine {
// UTF-16LE reads every unit that the run takes exactly as UCS-2LE does, and
// its surrogates are illegal units to the run, which leaves them (and so the
// pairs) to the general step.
const fast_binding fast_bindings[] = {
    {&ucs2le_desc, &big5hk2008_desc, unicode_comp_hk_tab, ucs2le_to_big5hk2008_run},
    {&utf16le_desc, &big5hk2008_desc, unicode_comp_hk_tab, ucs2le_to_big5hk2008_run},
};
const size_t fast_binding_count = sizeof fast_bindings / sizeof fast_bindings[0];
} // namespace engine
