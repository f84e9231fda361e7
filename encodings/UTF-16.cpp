// UTF-16.  The inc is the code point: one 16-bit unit, or a high surrogate
// followed by a low one for a code point beyond U+FFFF.  A lone surrogate is
// illegal, 2 bytes (the unit alone), and reading resumes at the next unit;
// a high surrogate that ends the input is incomplete.  As in UCS-2, U+FEFF
// carries no character wherever it stands and U+FFFE and U+FFFF are illegal.
//
// The three byte orders differ only in how the first read or write settles
// the private data's fields; everything after that reads them.
#include "encodings/UTF-16.h"

#include <assert.h>
#include <errno.h>

#include "encodings/encoding_common.h"

namespace {

using utf16::byte_order;
using utf16::settle_for_reading;
using utf16::settle_for_writing;
using ucs::put_unit;
using ucs::unit_at;

template <byte_order O> int read_utf16_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    assert(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    auto *u = static_cast<unicode_udata *>(st->from_enc_udata);
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        settle_for_reading<O>(u, inbuf);
    const bool little = ucs::field(u, ucs::little_endian_shift);
    const uint32_t u0 = unit_at(inbuf, little);
    if (u0 == 0xFEFF) {
        *inc = INC_NO_CHAR;
        return 2;
    }
    if (u0 == 0xFFFE || u0 == 0xFFFF || ucs::is_low_surrogate(u0)) {
        st->_errno = EILSEQ;
        return 2;
    }
    if (!ucs::is_high_surrogate(u0)) {
        *inc = u0;
        return 2;
    }
    if (inbytesleft < 4) {
        st->_errno = EINVAL; // the low surrogate may come with more input
        return 0;
    }
    const uint32_t u1 = unit_at(inbuf + 2, little);
    if (!ucs::is_low_surrogate(u1)) {
        st->_errno = EILSEQ;
        return 2;
    }
    *inc = ucs::pair_code_point(u0, u1);
    return 4;
}

template <byte_order O> int output_utf16_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    auto *u = static_cast<unicode_udata *>(st->to_enc_udata);
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        settle_for_writing<O>(u);
    if (inc == INC_NO_CHAR) {
        // No character: only the mark, when it is still to write, as
        // before a restored byte.
        if (ucs::field(u, ucs::bom_written_shift))
            return 0;
        if (outbytesleft < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        put_unit(outbuf, 0xFEFF, ucs::field(u, ucs::little_endian_shift));
        *u |= 1u << ucs::bom_written_shift;
        return 2;
    }
    if (inc > 0x10FFFF) {
        st->_errno = EILSEQ; // not a code point: never written as one
        return 0;
    }
    const bool little = ucs::field(u, ucs::little_endian_shift);
    const size_t mark = ucs::field(u, ucs::bom_written_shift) ? 0 : 2;
    const size_t n = inc < 0x10000 ? 2 : 4;
    if (mark + n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    if (mark != 0) {
        put_unit(outbuf, 0xFEFF, little);
        *u |= 1u << ucs::bom_written_shift;
    }
    if (n == 2) {
        put_unit(outbuf + mark, inc, little);
    } else {
        put_unit(outbuf + mark, 0xD800 + ((inc - 0x10000) >> 10), little);
        put_unit(outbuf + mark + 2, 0xDC00 + ((inc - 0x10000) & 0x3FF), little);
    }
    return static_cast<int>(mark + n);
}

// `replacement`: what the "?" policies write (one code point).
template <byte_order O> constexpr encoding_desc utf16_descriptor(const uint32_t *replacement = GENERIC_UCS4_NON_ID_CHARS)
{
    return {
        replacement,
        sizeof(uint32_t),
        GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
        GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
        ascii_hex_to_int,
        init_unicode_udata,
        save_unicode_udata,    // the byte order a read settled, the mark a write put out
        restore_unicode_udata, // are undone with the step or batch that failed
        read_utf16_char<O>,
        NULL, // read_wchar
        output_utf16_char<O>,
        NULL, // output_wchar
        NULL, // output_reset: the mark is written before the first character
        unicode_inc_to_ucs4,
        ucs4_to_unicode_inc,
    };
}

} // namespace

extern "C" {
constinit const encoding_desc utf16le_desc = utf16_descriptor<byte_order::little>();
constinit const encoding_desc utf16be_desc = utf16_descriptor<byte_order::big>();
constinit const encoding_desc utf16_desc = utf16_descriptor<byte_order::from_mark>();
constinit const encoding_desc utf16le_fffd_desc = utf16_descriptor<byte_order::little>(ucs::replacement_character);
constinit const encoding_desc utf16be_fffd_desc = utf16_descriptor<byte_order::big>(ucs::replacement_character);
}
