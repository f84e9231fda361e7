// The module's own binding: UCS-2LE in, Big5-HKSCS:2008 out, composing the
// four letter + combining mark sequences while reading.
#ifndef UCS_2LE_BIG5_HKSCS2008_H
#define UCS_2LE_BIG5_HKSCS2008_H

#include "generic_iconv/iconv_common_impl.h"

extern "C" {
ICV_EXPORT extern const comp_entry unicode_comp_hk_tab[4];
}

#endif
