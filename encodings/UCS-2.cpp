// UCS-2 little endian.  The inc is the code unit itself; a byte-order mark
// anywhere in the input reads as "no character", and the byte order never
// changes: the mark is only dropped.
#include "encodings/UCS-2.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

#include "encodings/encoding_common.h"

extern "C" {

void assign_endianness(unicode_udata *udata)
{
    *udata = (*udata & ~ucs::fields_mask) | (1u << ucs::endianness_set_shift) |
             (1u << ucs::little_endian_shift) | (1u << ucs::bom_written_shift);
}

// The byte order of this encoding is fixed: a mark in the input never changes it.
void detect_endianness(unicode_udata *, const unsigned char *) {}

void set_endianness(unicode_udata *udata, const unsigned char *inbuf)
{
    assign_endianness(udata);
    detect_endianness(udata, inbuf);
}

int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    auto *u = static_cast<unicode_udata *>(st->from_enc_udata);
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        set_endianness(u, inbuf);
    const uint32_t unit = ucs::field(u, ucs::little_endian_shift) ? inbuf[0] + 256u * inbuf[1]
                                                                  : inbuf[1] + 256u * inbuf[0];
    if (unit == 0xFEFF) {
        *inc = INC_NO_CHAR;
        return 2;
    }
    if (unit == 0xFFFE || unit == 0xFFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
        st->_errno = EILSEQ;
        return 2;
    }
    if (st->_errno == 0)
        *inc = unit;
    return 2;
}

int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    auto *u = static_cast<unicode_udata *>(st->to_enc_udata);
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        assign_endianness(u);
    if (inc > 0xFFFF) {
        st->_errno = EILSEQ; // no unit of UCS-2 (and no character: INC_NO_CHAR)
        return 0;
    }
    if (outbytesleft < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    const auto lo = static_cast<unsigned char>(inc);
    const auto hi = static_cast<unsigned char>(inc >> 8);
    if (ucs::field(u, ucs::little_endian_shift)) {
        outbuf[0] = lo;
        outbuf[1] = hi;
    } else {
        outbuf[0] = hi;
        outbuf[1] = lo;
    }
    return 2;
}

// The code unit is the code point, as in every Unicode encoding here.
int ucs2_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc) { return unicode_inc_to_ucs4(ucs4, ucs4_len, inc); }

int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len)
{
    assert(ucs4_len == sizeof(unsigned));
    const uint32_t c = *ucs4;
    if (c >= 0xFFFE || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *inc = c;
    return 4;
}

const encoding_desc ucs2le_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_unicode_udata,
    NULL, // save_state
    NULL, // restore_state
    read_ucs2_char,
    NULL, // read_wchar
    output_ucs2_char,
    NULL, // output_wchar
    NULL, // output_reset
    ucs2_inc_to_ucs4,
    ucs4_to_ucs2_inc,
};

} // extern "C"
