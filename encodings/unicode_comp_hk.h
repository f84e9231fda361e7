// The composition table of the four Big5-HKSCS characters that Unicode
// spells as a letter followed by a combining mark.
#ifndef UNICODE_COMP_HK_H
#define UNICODE_COMP_HK_H

#include "generic_iconv/generic_iconv.h"

extern "C" {
ICV_EXPORT extern const comp_entry unicode_comp_hk_tab[4];
}

#endif
