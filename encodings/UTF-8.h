// UTF-8: one to four bytes per code point, in the well-formed forms of the
// Unicode Standard only.
#ifndef UTF_8_H
#define UTF_8_H

#include "encodings/ucs_common.h"

extern "C" {
ICV_EXPORT extern const encoding_desc utf8_desc;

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
} // namespace utf8

#endif
