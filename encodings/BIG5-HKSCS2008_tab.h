// The Big5-HKSCS:2008 mapping tables and their search.
#ifndef BIG5_HKSCS2008_TAB_H
#define BIG5_HKSCS2008_TAB_H

#include <stddef.h>
#include <stdint.h>

#include "generic_iconv/generic_iconv.h"

extern "C" {
ICV_EXPORT extern const code_pair unicode_big5hk2008_tab[18470];
ICV_EXPORT extern const code_pair big5hk2008_unicode_tab[1];
ICV_EXPORT extern const code_pair big5hk2008_unicode_full_tab[18466];
ICV_EXPORT extern const code_pair pinc_hkscs2008_tab[4];
ICV_EXPORT extern const code_pair hkscs2008_pinc_tab[4];
}

// Binary search that stops at the first probe whose key is equal: among rows
// with equal keys it returns whichever it probes first.  Returns the row
// number, or -1.
inline int pair_tab_search(const code_pair *tab, size_t rows, uint32_t key)
{
    int lo = 0;
    int hi = static_cast<int>(rows) - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (key < tab[mid].key)
            hi = mid - 1;
        else if (key > tab[mid].key)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

template <size_t N> inline int pair_tab_search(const code_pair (&tab)[N], uint32_t key)
{
    return pair_tab_search(tab, N, key);
}

namespace big5hk {
extern const uint8_t bmp_index_directory[256];
extern const uint16_t bmp_index_pages[][256];

// The Big5-HKSCS code of a code point of U+0080 or above, or 0 when it has
// none; always what pair_tab_search over unicode_big5hk2008_tab gives.  The
// BMP goes through the generated index (two loads instead of up to 15
// probes); the few keys above it through the search itself.
inline uint32_t code_of_bmp(uint32_t cp) { return bmp_index_pages[bmp_index_directory[cp >> 8]][cp & 0xFF]; }

inline uint32_t code_of(uint32_t cp)
{
    if (cp < 0x10000)
        return code_of_bmp(cp);
    const int row = pair_tab_search(unicode_big5hk2008_tab, cp);
    return row < 0 ? 0 : unicode_big5hk2008_tab[row].value;
}

// The decoding of the modules out of Big5-HKSCS:2008.
extern const uint32_t decode_index[126][157];
extern const uint32_t one_way_code_points[5];
extern const uint32_t one_way_codes[15];

// The code point of a two-byte code (lead 0x81-0xFE, trail byte as
// big5hk::is_trail), or 0 when it has no character; always what
// big5hk2008_unicode_full_tab gives.
inline uint32_t code_point_of(unsigned lead, unsigned trail)
{
    return decode_index[lead - 0x81][trail < 0x7F ? trail - 0x40 : trail - 0x62]; // 0x40-0x7E, then 0xA1-0xFE
}

// For every byte, its column in decode_index as a trail byte, or 0xFF when
// it is none: one load tells both (the run loop's decoding).
inline constexpr struct trail_columns {
    unsigned char of[256];
    constexpr trail_columns() : of()
    {
        for (unsigned b = 0; b < 256; ++b)
            of[b] = b >= 0x40 && b <= 0x7E ? static_cast<unsigned char>(b - 0x40)
                    : b >= 0xA1 && b <= 0xFE ? static_cast<unsigned char>(b - 0x62)
                                             : 0xFF;
    }
} trail_column{};
} // namespace big5hk

#endif
