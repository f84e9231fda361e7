// BIG5-WHATWG (alias BIG5-WEB): Big5 as the WHATWG Encoding Standard's big5
// decoder and encoder have it, which is what browsers read and write for
// web pages and forms labelled big5.  Its index is Big5 with most of
// HKSCS; the decoder reads every pointer of it, the encoder writes none
// below lead byte 0xA1.  Not Big5-HKSCS:2008, whose table differs.
#ifndef BIG5_WHATWG_H
#define BIG5_WHATWG_H

#include <stddef.h>
#include <stdint.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "generic_iconv/generic_iconv.h"

extern "C" {
ICV_EXPORT extern const encoding_desc big5web_desc;
}

namespace big5web {
// The index (encodings/BIG5-WHATWG_tab.cpp, generated): the code point of
// each pointer by lead byte and column, and the pointer of each code point
// that the encoder writes.
extern const uint32_t code_point_of_pointer[126][157];
extern const code_pair pointer_of_code_point[14653];
// The run loop's tables, as big5hk's: the BMP code point of every two-byte
// code, and the bytes of every 16-bit unit.
extern const big5hk::bmp_code_point_table bmp_code_points;
extern const big5hk::unit_bytes_table unit_bytes;

// Lead and trail bytes are Big5's (big5hk::is_lead, big5hk::is_trail).

// The pointer of a lead and a trail byte.
inline uint32_t pointer_of(unsigned lead, unsigned trail) { return (lead - 0x81) * 157 + big5hk::trail_column.of[trail]; }

// The four pointers that decode to a letter and a combining mark (Ê̄ Ê̌
// ê̄ ê̌): the codes 8862, 8864, 88A3 and 88A5, as in Big5-HKSCS.
inline constexpr bool is_pair_pointer(uint32_t p) { return p == 1133 || p == 1135 || p == 1164 || p == 1166; }

// The two bytes of a pointer, lead first, as one number.
inline constexpr uint32_t code_of_pointer(uint32_t p)
{
    const uint32_t trail = p % 157;
    return (p / 157 + 0x81) << 8 | (trail + (trail < 0x3F ? 0x40 : 0x62));
}

// The code point of a lead and a trail byte, or 0.
inline uint32_t code_point_of(unsigned lead, unsigned trail)
{
    return code_point_of_pointer[lead - 0x81][big5hk::trail_column.of[trail]];
}

// The code the encoder writes for a code point of U+0080 or above, or 0.
inline uint32_t code_of(uint32_t cp)
{
    if (cp < 0x10000) {
        const unsigned char *e = unit_bytes.of[cp];
        if (e[0] != big5hk::unit_bytes_table::marker)
            return e[0] << 8 | e[1];
        if (e[1] == big5hk::unit_bytes_table::none)
            return 0;
    }
    const int row = pair_tab_search(pointer_of_code_point, cp);
    return row < 0 ? 0 : code_of_pointer(pointer_of_code_point[row].value);
}

// The tables of the run loop's primitives (big5hk::hkscs_tables).
struct tables {
    static const big5hk::bmp_code_point_table &bmp_code_points() { return big5web::bmp_code_points; }
    static uint32_t index(unsigned lead, unsigned column) { return code_point_of_pointer[lead - 0x81][column]; }
    static const big5hk::unit_bytes_table &unit_bytes() { return big5web::unit_bytes; }
    static uint32_t code_of(uint32_t cp) { return big5web::code_of(cp); }
};
template <engine::kernel_set K> using run_source = big5hk::basic_run_source<K, tables>;
template <engine::kernel_set K> using run_target = big5hk::basic_run_target<K, false, false, tables>;
} // namespace big5web

#endif
