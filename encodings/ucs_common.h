// What the Unicode encodings share.  Their inc is the code point (for UCS-2,
// the code unit), and their private data is one 32-bit word of three 4-bit
// fields, lowest first: byte order settled, little endian, no mark to write.
// The next 12 bits keep a copy of the three fields that save_state takes and
// restore_state puts back.
#ifndef UCS_COMMON_H
#define UCS_COMMON_H

#include <stdint.h>

#include "generic_iconv/generic_iconv.h"

typedef uint32_t unicode_udata;

namespace ucs {
inline constexpr uint32_t endianness_set_shift = 0;
inline constexpr uint32_t little_endian_shift = 4;
inline constexpr uint32_t bom_written_shift = 8;
inline constexpr uint32_t fields_mask = 0xFFFu;
inline constexpr uint32_t saved_shift = 12;

inline uint32_t field(const unicode_udata *u, uint32_t shift) { return (*u >> shift) & 0xFu; }

// The three fields at once.
inline unicode_udata fields(bool little_endian, bool bom_written)
{
    return 1u << endianness_set_shift | uint32_t{little_endian} << little_endian_shift |
           uint32_t{bom_written} << bom_written_shift;
}

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
} // namespace ucs

extern "C" {
int init_unicode_udata(void **udata);
void save_unicode_udata(void *udata);
void restore_unicode_udata(void *udata);
void assign_endianness(unicode_udata *udata);
void detect_endianness(unicode_udata *udata, const unsigned char *inbuf);
void set_endianness(unicode_udata *udata, const unsigned char *inbuf);

// The mappings of the encodings whose inc is the code point: every scalar
// value but U+FFFE and U+FFFF, which are not characters in any of them.
int unicode_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_unicode_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
}

#endif
