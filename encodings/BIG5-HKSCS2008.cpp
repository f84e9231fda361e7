// Big5-HKSCS:2008.  The inc is the character's bytes packed most significant
// first (A4 40 is 0xA440).  The four characters that Unicode spells as a
// letter and a combining mark are also reachable through their pincs
// 0xFFFF0000-0xFFFF0003, which the composing read produces, and which the
// read makes of those four codes.
#include "encodings/BIG5-HKSCS2008.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include "encodings/encoding_common.h"

#define MSB 0x80

extern "C" {

// The descriptor of the modules into Big5-HKSCS never decodes a two-byte
// code: one placeholder row, which none finds.  The modules out of it decode
// through big5hk2008_unicode_full_tab, with big5hk2008_full_desc.
const code_pair big5hk2008_unicode_tab[1] = {{0, 0}};

const code_pair pinc_hkscs2008_tab[4] = {
    {0xFFFF0000, 0x88A3}, // U+00EA U+0304
    {0xFFFF0001, 0x88A5}, // U+00EA U+030C
    {0xFFFF0002, 0x8862}, // U+00CA U+0304
    {0xFFFF0003, 0x8864}, // U+00CA U+030C
};

const code_pair hkscs2008_pinc_tab[4] = {
    {0x8862, 0xFFFF0002},
    {0x8864, 0xFFFF0003},
    {0x88A3, 0xFFFF0000},
    {0x88A5, 0xFFFF0001},
};

size_t ucs4_to_big5hk(unsigned char *mb, uint32_t ucs4)
{
    assert(mb);
    if (ucs4 < 0x80) {
        mb[0] = static_cast<unsigned char>(ucs4);
        return 1;
    }
    const uint32_t code = big5hk::code_of(ucs4);
    if (code == 0)
        return 0;
    mb[0] = static_cast<unsigned char>(code >> 8);
    mb[1] = static_cast<unsigned char>(code);
    return 2;
}

int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, size_t)
{
    const uint32_t c = ucs4[0];
    if (c >= INC_PINC_FIRST) {
        *inc = c;
        return 4;
    }
    unsigned char mb[2];
    const size_t n = ucs4_to_big5hk(mb, c);
    if (n == 0)
        return 0;
    *inc = mb_to_inc(mb, n);
    return 4;
}

// The Unicode-form modules' mapping: the table's, and the codes of the
// placeholder characters, which the reverse modules write.
int ucs4_to_big5hk2008_unicode_forms_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len)
{
    const int row = pair_tab_search(big5hk::placeholder_code_tab, ucs4[0]);
    if (row < 0)
        return ucs4_to_big5hk2008_inc(inc, ucs4, ucs4_len);
    *inc = big5hk::placeholder_code_tab[row].value;
    return 4;
}

// With the characters that older mappings stored in private use.
int ucs4_to_big5hk2008_legacy_pua_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len)
{
    const int row = pair_tab_search(big5hk::legacy_pua_code_tab, ucs4[0]);
    if (row < 0)
        return ucs4_to_big5hk2008_unicode_forms_inc(inc, ucs4, ucs4_len);
    *inc = big5hk::legacy_pua_code_tab[row].value;
    return 4;
}

int output_big5hk2008_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    if (inc >= INC_PINC_FIRST) {
        inc = big5hk::code_of_pinc(inc);
        if (inc == 0) {
            // A pinc without a code is not a character of this encoding:
            // fail rather than write something that stands for nothing.
            st->_errno = EILSEQ;
            return 0;
        }
    }
    return output_inc_bytes(st, inc, outbuf, outbytesleft);
}

int read_big5hk2008_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    const unsigned b0 = inbuf[0];
    size_t ret_len;
    if (b0 < 0x80) {
        ret_len = 1;
    } else if (big5hk::is_lead(b0)) {
        if (inbytesleft < 2) {
            st->_errno = EINVAL;
            return 0;
        }
        // An ASCII byte that makes no code with the lead byte is a
        // character of its own, read next: the lead byte alone is illegal.
        // A byte that is no trail byte makes a two-byte illegal character
        // with it; after any other trail byte the mapping says whether the
        // code has a character (the table is looked at once).
        const unsigned b1 = inbuf[1];
        if (!big5hk::is_trail(b1) || (b1 < 0x80 && big5hk::illegal_after_lead(b0, b1) != 0)) {
            st->_errno = EILSEQ;
            return b1 < 0x80 ? 1 : 2;
        }
        ret_len = 2;
    } else { // 0x80 or 0xFF
        st->_errno = EILSEQ;
        return 1;
    }
    assert(ret_len);
    *inc = big5hk::inc_of_code(mb_to_inc(inbuf, ret_len));
    return static_cast<int>(ret_len);
}

size_t big5hk2008_to_ucs4(uint32_t *ucs4, const unsigned char *mb, size_t len)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
    assert(mb && (len == 1 && *mb < MSB) || len == 2 || (len == 4 && *mb >= MSB));
#pragma GCC diagnostic pop
    if (len == 1) {
        *ucs4 = mb[0];
        return 1;
    }
    const int row = pair_tab_search(big5hk2008_unicode_tab, mb[0] * 256u + mb[1]);
    if (row < 0)
        return 0;
    *ucs4 = big5hk2008_unicode_tab[row].value;
    return 1;
}

int big5hk2008_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc)
{
    if (inc < INC_PINC_FIRST) {
        unsigned char mb[4];
        const size_t n = inc_to_mb(inc, mb);
        if (big5hk2008_to_ucs4(ucs4, mb, n) == 0)
            return 0;
    } else {
        *ucs4 = inc; // decomposition spells the pinc out again
    }
    *ucs4_len = sizeof(uint32_t);
    return 4;
}

int big5hk2008_full_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc)
{
    if (inc < 0x80 || inc >= INC_PINC_FIRST) {
        *ucs4 = inc; // ASCII; a pinc is spelt out again by decomposition
    } else {
        assert(inc <= 0xFFFF);
        const uint32_t cp = big5hk::code_point_of(inc >> 8, inc & 0xFF);
        if (cp == 0)
            return 0;
        *ucs4 = cp;
    }
    *ucs4_len = sizeof(uint32_t);
    return 4;
}

} // extern "C"

namespace {
// The descriptors differ only in how they decode a two-byte code and in
// how they map a code point.
constexpr encoding_desc big5hk2008_descriptor(int (*inc_to_ucs4)(uint32_t *, size_t *, uint32_t),
                                              int (*ucs4_to_inc)(uint32_t *, const uint32_t *, size_t))
{
    return {
        GENERIC_UCS4_NON_ID_CHARS,
        sizeof GENERIC_UCS4_NON_ID_CHARS,
        GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        ascii_hex_to_int,
        NULL, // init_udata: the encoding is stateless
        NULL, // save_state
        NULL, // restore_state
        read_big5hk2008_char,
        read_big5hk2008_wchar,
        output_big5hk2008_char,
        output_big5hk2008_wchar,
        NULL, // output_reset: no shift states
        inc_to_ucs4,
        ucs4_to_inc,
    };
}
} // namespace

extern "C" {
constinit const encoding_desc big5hk2008_desc = big5hk2008_descriptor(big5hk2008_inc_to_ucs4, ucs4_to_big5hk2008_inc);
constinit const encoding_desc big5hk2008_unicode_forms_desc =
    big5hk2008_descriptor(big5hk2008_inc_to_ucs4, ucs4_to_big5hk2008_unicode_forms_inc);
constinit const encoding_desc big5hk2008_legacy_pua_desc =
    big5hk2008_descriptor(big5hk2008_inc_to_ucs4, ucs4_to_big5hk2008_legacy_pua_inc);
constinit const encoding_desc big5hk2008_full_desc =
    big5hk2008_descriptor(big5hk2008_full_inc_to_ucs4, ucs4_to_big5hk2008_inc);
}

namespace big5hk {
constexpr block_lengths_table block_lengths{};
constexpr block_starts_table block_starts{};
}
