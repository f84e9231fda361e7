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
// (code point, code) for the three characters that the decode table gives
// codes of U+FFFD rows and that no row has (U+02CD, U+2574, U+FFE3): the
// Unicode-form modules write those codes for them.
extern const code_pair placeholder_code_tab[3];
// (private-use code point, code) for the HKSCS characters that older
// mappings stored in private use (tools/gen_legacy_pua_table.py).
extern const code_pair legacy_pua_code_tab[2316];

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

// The run loop's table for writing 16-bit Unicode units: for every unit the
// bytes it becomes, first byte first, so that one 16-bit load and store
// write a two-byte code as it stands (an ASCII unit is its first byte
// alone).  A first byte of 0xFF, which no output begins with, marks a unit
// that the table does not write: {0xFF, 0x00} has no counterpart;
// {0xFF, 0xFF} is for the slower path, which reads it as the source and the
// state say: NUL (the end of a string in string mode), the first characters
// of the composition rows (U+00CA, U+00EA), the surrogates, the byte-order
// mark, the noncharacters U+FFFE and U+FFFF, and the placeholder characters,
// whose code depends on the module.
struct unit_bytes_table {
    static constexpr unsigned char marker = 0xFF;
    static constexpr unsigned char none = 0x00; // after the marker: no counterpart
    unsigned char of[0x10000][2];

    template <size_t Pages, size_t Placeholders>
    constexpr unit_bytes_table(const uint8_t (&directory)[256], const uint16_t (&pages)[Pages][256],
                               const code_pair (&placeholders)[Placeholders])
        : of()
    {
        for (uint32_t u = 0; u < 0x10000; ++u) {
            const uint32_t code = u < 0x80 ? u << 8 : pages[directory[u >> 8]][u & 0xFF];
            bool slow = u == 0 || u == 0xCA || u == 0xEA || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFEFF ||
                        u >= 0xFFFE;
            for (const code_pair &p : placeholders)
                slow = slow || p.key == u;
            of[u][0] = slow || code == 0 ? marker : static_cast<unsigned char>(code >> 8);
            of[u][1] = slow ? marker : code == 0 ? none : static_cast<unsigned char>(code);
        }
    }
    // The same for a Big5 whose code points go to values by `rows` (code
    // point, value), and a value to its code by `code_of_value`; with no
    // composition starters or placeholders (BIG5-WHATWG).
    template <size_t Rows, class CodeOf>
    constexpr unit_bytes_table(const code_pair (&rows)[Rows], CodeOf code_of_value) : of()
    {
        for (uint32_t u = 0; u < 0x10000; ++u) {
            of[u][0] = u < 0x80 ? static_cast<unsigned char>(u) : marker;
            of[u][1] = u < 0x80 ? 0 : none;
        }
        for (const code_pair &r : rows)
            if (r.key >= 0x80 && r.key < 0x10000) {
                const uint32_t code = code_of_value(r.value);
                of[r.key][0] = static_cast<unsigned char>(code >> 8);
                of[r.key][1] = static_cast<unsigned char>(code);
            }
        for (uint32_t u = 0; u < 0x10000; ++u)
            if (u == 0 || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFEFF || u >= 0xFFFE)
                of[u][0] = of[u][1] = marker;
    }
};
extern const unit_bytes_table unit_bytes;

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

// The run loop's table for reading: the code point of every two-byte code
// whose character is in the BMP, by the lead byte's low 7 bits and the
// second byte; 0 for everything else (no trail byte, no character, plane 2,
// the pair codes), which the read then looks at in full.
struct bmp_code_point_table {
    uint16_t of[0x80 * 0x100];

    constexpr explicit bmp_code_point_table(const uint32_t (&index)[126][157]) : of()
    {
        for (uint32_t lead = 0x81; lead <= 0xFE; ++lead)
            for (uint32_t trail = 0; trail < 0x100; ++trail) {
                const unsigned column = trail_column.of[trail];
                const uint32_t cp = column == 0xFF ? 0 : index[lead - 0x81][column];
                of[(lead & 0x7F) << 8 | trail] = cp < 0x10000 ? static_cast<uint16_t>(cp) : 0;
            }
    }
};
extern const bmp_code_point_table bmp_code_points;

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

} // namespace big5hk

#endif
