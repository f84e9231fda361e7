// Big5-HKSCS:2008: ASCII bytes, and two-byte characters of a lead byte
// 0x81-0xFE and a trail byte 0x40-0x7E or 0xA1-0xFE.
#ifndef BIG5_HKSCS2008_H
#define BIG5_HKSCS2008_H

#include "encodings/BIG5-HKSCS2008_tab.h"

extern "C" {
ICV_EXPORT extern const encoding_desc big5hk2008_desc;
// The same encoding, decoding through the full table: the source of the
// modules out of Big5-HKSCS:2008.
ICV_EXPORT extern const encoding_desc big5hk2008_full_desc;

int read_big5hk2008_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_big5hk2008_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int big5hk2008_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int big5hk2008_full_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_big5hk2008_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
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
} // namespace big5hk

#endif
