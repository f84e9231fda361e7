// UCS-2LE to Big5-HKSCS:2008: opens a state bound to the two encodings and
// to the composition table of the four Big5-HKSCS characters that Unicode
// spells as a letter followed by a combining mark.
#include "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.h"

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/run_pairs.h"

extern "C" {
const module_binding icv_module_binding = {&ucs2le_desc, &big5hk2008_desc, unicode_comp_hk_tab, 4, 0,
                                           &run_pairs::ucs2le_to_big5, NULL, NULL};

void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
