// Helpers shared by the byte encodings: packing a character's bytes into an
// inc and back, and the hex digit value that hex restoration asks of a source.
#ifndef ENCODING_COMMON_H
#define ENCODING_COMMON_H

#include <assert.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "generic_iconv/generic_iconv.h"

// The bytes of a character, most significant first, as one number.
static inline uint32_t mb_to_inc(const unsigned char *mb, size_t len)
{
    assert(len <= 4);
    uint32_t inc = 0;
    for (size_t i = 0; i < len; ++i)
        inc = inc * 256 + mb[i];
    return inc;
}

// The inverse of mb_to_inc: the fewest bytes that hold the inc (at least one),
// most significant first.  Returns their number.
static inline size_t inc_to_mb(uint32_t inc, unsigned char mb[4])
{
    const size_t n = (inc & 0xFF000000u) ? 4 : (inc & 0x00FF0000u) ? 3 : (inc & 0x0000FF00u) ? 2 : 1;
    for (size_t i = 0; i < n; ++i)
        mb[i] = static_cast<unsigned char>(inc >> (8 * (n - 1 - i)));
    return n;
}

// The bytes of an inc written as output_char writes them: all of them, or
// none with E2BIG.
static inline int output_inc_bytes(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    unsigned char mb[4];
    const size_t n = inc_to_mb(inc, mb);
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    for (size_t i = 0; i < n; ++i)
        outbuf[i] = mb[i];
    return static_cast<int>(n);
}

// Value of an ASCII hex digit, either case; -1 for anything else.  The tests
// are unsigned, so every value above 'f' is rejected as well.
static inline int ascii_hex_to_int(uint32_t c)
{
    if (c - 0x30u <= 9u)
        return static_cast<int>(c - 0x30u);
    if (c - 0x41u <= 5u)
        return static_cast<int>(c - 0x41u + 10);
    if (c - 0x61u <= 5u)
        return static_cast<int>(c - 0x61u + 10);
    return -1;
}

#endif
