// UTF-8.  The inc is the code point.  Only well-formed sequences read as
// characters; an ill-formed one is illegal with the length of its maximal
// subpart (the longest start of a well-formed sequence, at least one byte),
// so that each ill-formed stretch is reported once and reading resumes at the
// first byte that could begin a character.  U+FEFF carries no character and
// U+FFFE and U+FFFF are illegal, as in the other Unicode encodings here.
#include "encodings/UTF-8.h"

#include <assert.h>
#include <errno.h>

#include "encodings/encoding_common.h"

#if defined(__SSE2__)
constexpr utf8::mixed_forms_table utf8::mixed_forms{};
#endif

extern "C" {

int read_utf8_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0);
    const unsigned b0 = inbuf[0];
    if (b0 < 0x80) {
        *inc = b0;
        return 1;
    }
    const size_t len = utf8::lead(b0).len;
    const size_t k = utf8::well_formed_prefix(inbuf, inbytesleft);
    if (k < len && k == inbytesleft) {
        st->_errno = EINVAL; // a well-formed start that the input ends in
        return 0;
    }
    if (k < len || len == 0) {
        st->_errno = EILSEQ;
        return static_cast<int>(k);
    }
    const uint32_t cp = utf8::code_point_of(inbuf, len);
    if (cp == 0xFEFF) {
        *inc = INC_NO_CHAR;
    } else if (cp == 0xFFFE || cp == 0xFFFF) {
        st->_errno = EILSEQ;
    } else {
        *inc = cp;
    }
    return static_cast<int>(len);
}

int output_utf8_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    unsigned char b[4];
    size_t n;
    if (inc < 0x80) {
        b[0] = static_cast<unsigned char>(inc);
        n = 1;
    } else if (inc < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | inc >> 6);
        b[1] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        n = 2;
    } else if (inc < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | inc >> 12);
        b[1] = static_cast<unsigned char>(0x80 | ((inc >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        n = 3;
    } else if (inc <= 0x10FFFF) {
        b[0] = static_cast<unsigned char>(0xF0 | inc >> 18);
        b[1] = static_cast<unsigned char>(0x80 | ((inc >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((inc >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        n = 4;
    } else {
        st->_errno = EILSEQ; // not a code point: never written as one
        return 0;
    }
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    for (size_t i = 0; i < n; ++i)
        outbuf[i] = b[i];
    return static_cast<int>(n);
}

} // extern "C"

namespace {
// `replacement`: what the "?" policies write (one code point).
constexpr encoding_desc utf8_descriptor(const uint32_t *replacement)
{
    return {
        replacement,
        sizeof(uint32_t),
        GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        ascii_hex_to_int,
        NULL, // init_udata: the encoding is stateless
        NULL, // save_state
        NULL, // restore_state
        read_utf8_char,
        NULL, // read_wchar
        output_utf8_char,
        NULL, // output_wchar
        NULL, // output_reset: no shift states
        unicode_inc_to_ucs4,
        ucs4_to_unicode_inc,
    };
}
} // namespace

extern "C" {
constinit const encoding_desc utf8_desc = utf8_descriptor(GENERIC_UCS4_NON_ID_CHARS);
constinit const encoding_desc utf8_fffd_desc = utf8_descriptor(ucs::replacement_character);
} // extern "C"
