// Private data of the Unicode encodings: one 32-bit word of three 4-bit
// fields, lowest first: byte order settled, little endian, no mark to write.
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

inline uint32_t field(const unicode_udata *u, uint32_t shift) { return (*u >> shift) & 0xFu; }
} // namespace ucs

extern "C" {
int init_unicode_udata(void **udata);
void assign_endianness(unicode_udata *udata);
void detect_endianness(unicode_udata *udata, const unsigned char *inbuf);
void set_endianness(unicode_udata *udata, const unsigned char *inbuf);
}

#endif
