// BIG5-WHATWG (alias BIG5-WEB): Big5 as the WHATWG Encoding Standard's big5
// decoder and encoder have it, which is what browsers read and write for
// web pages and forms labelled big5.  Its index is Big5 with most of
// HKSCS; the decoder reads every pointer of it, the encoder writes none
// below lead byte 0xA1.  Not Big5-HKSCS:2008, whose table differs.
#ifndef BIG5_WHATWG_H
#define BIG5_WHATWG_H

#include <stddef.h>
#include <stdint.h>

#include "encodings/BIG5-HKSCS2008_tab.h"
#include "generic_iconv/generic_iconv.h"

extern "C" {
ICV_EXPORT extern const encoding_desc big5web_desc;
}

namespace big5web {
// The index (encodings/BIG5-WHATWG_tab.cpp, generated).
inline constexpr size_t pointer_count = (0xFE - 0x81 + 1) * 157;
extern const uint32_t code_point_of_pointer[pointer_count];
extern const code_pair pointer_of_code_point[14653];

inline constexpr bool is_lead(unsigned b) { return b >= 0x81 && b <= 0xFE; }
inline constexpr bool is_trail(unsigned b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// The pointer of a lead and a trail byte.
inline constexpr uint32_t pointer_of(unsigned lead, unsigned trail)
{
    return (lead - 0x81) * 157 + (trail - (trail < 0x7F ? 0x40 : 0x62));
}

// The four pointers that decode to a letter and a combining mark (Ê̄ Ê̌
// ê̄ ê̌): the codes 8862, 8864, 88A3 and 88A5, as in Big5-HKSCS.
inline constexpr bool is_pair_pointer(uint32_t p) { return p == 1133 || p == 1135 || p == 1164 || p == 1166; }

// The two bytes of a pointer, lead first, as one number.
inline constexpr uint32_t code_of_pointer(uint32_t p)
{
    const uint32_t trail = p % 157;
    return (p / 157 + 0x81) << 8 | (trail + (trail < 0x3F ? 0x40 : 0x62));
}
} // namespace big5web

#endif
