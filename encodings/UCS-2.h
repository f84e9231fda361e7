// UCS-2 little endian: one 16-bit code unit per character, low byte first.
#ifndef UCS_2_H
#define UCS_2_H

#include "encodings/ucs_common.h"

extern "C" {
ICV_EXPORT extern const encoding_desc ucs2le_desc;

int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int ucs2_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc);
int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len);
}

#endif
