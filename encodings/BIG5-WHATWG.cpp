// BIG5-WHATWG.  The inc is the character's bytes packed lead first (A4 40 is
// 0xA440); the four pair pointers read as the pincs of their letter and
// mark (the composition table unicode_comp_hk spells them out), as the
// codes of Big5-HKSCS do.  Encoding composes nothing: the Standard's
// encoder has no pair.
#include "encodings/BIG5-WHATWG.h"

#include <assert.h>
#include <errno.h>

#include "encodings/encoding_common.h"

namespace {

// The Standard's big5 decoder, one character: an ASCII byte as itself; a
// lead byte with the byte after it, a pointer of the index; 0x80 and 0xFF
// illegal.  A lead byte before a byte that makes no character with it is
// illegal alone when that byte is ASCII (which is read next as itself),
// else with it.
int read_big5web_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    const unsigned b0 = inbuf[0];
    if (b0 < 0x80) {
        *inc = b0;
        return 1;
    }
    if (!big5hk::is_lead(b0)) {
        st->_errno = EILSEQ;
        return 1;
    }
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    const unsigned b1 = inbuf[1];
    if (big5hk::is_trail(b1)) {
        const uint32_t p = big5web::pointer_of(b0, b1);
        if (big5web::is_pair_pointer(p)) {
            *inc = big5hk::inc_of_code(b0 << 8 | b1);
            return 2;
        }
        if (big5web::code_point_of(b0, b1) != 0) {
            *inc = b0 << 8 | b1;
            return 2;
        }
    }
    st->_errno = EILSEQ;
    return b1 < 0x80 ? 1 : 2;
}

int output_big5web_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    if (inc >= INC_PINC_FIRST) {
        st->_errno = EILSEQ; // never made: the encoder has no pair
        return 0;
    }
    return output_inc_bytes(st, inc, outbuf, outbytesleft);
}

int big5web_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc)
{
    if (inc < 0x80 || inc >= INC_PINC_FIRST) {
        *ucs4 = inc; // ASCII; a pinc is spelt out by decomposition
    } else {
        assert(inc <= 0xFFFF && big5hk::is_lead(inc >> 8) && big5hk::is_trail(inc & 0xFF));
        const uint32_t cp = big5web::code_point_of(inc >> 8, inc & 0xFF);
        if (cp == 0)
            return 0;
        *ucs4 = cp;
    }
    *ucs4_len = sizeof(uint32_t);
    return 4;
}

// The Standard's big5 encoder: ASCII as itself, else the pointer it picks,
// or no counterpart.
int ucs4_to_big5web_inc(uint32_t *inc, const uint32_t *ucs4, size_t)
{
    const uint32_t c = ucs4[0];
    if (c < 0x80) {
        *inc = c;
        return 4;
    }
    const uint32_t code = big5web::code_of(c);
    if (code == 0)
        return 0;
    *inc = code;
    return 4;
}

} // namespace

extern "C" {
constinit const encoding_desc big5web_desc = {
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
    read_big5web_char,
    NULL, // read_wchar: no locale's wide characters
    output_big5web_char,
    NULL, // output_wchar
    NULL, // output_reset: no shift states
    big5web_inc_to_ucs4,
    ucs4_to_big5web_inc,
};
}
