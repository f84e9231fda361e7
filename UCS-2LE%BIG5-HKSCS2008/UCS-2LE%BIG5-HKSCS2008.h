// The module's own binding: UCS-2LE in, Big5-HKSCS:2008 out, composing the
// four letter + combining mark sequences while reading.
#ifndef UCS_2LE_BIG5_HKSCS2008_H
#define UCS_2LE_BIG5_HKSCS2008_H

#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

#endif
