// UTF-16 to Big5-HKSCS:2008, the byte order taken from a byte-order mark at
// the start of the input (big endian without one), composing the four
// letter + combining mark sequences while reading.
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-16.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

extern "C" {
const module_binding icv_module_binding = {&utf16_desc, &big5hk2008_unicode_forms_desc, unicode_comp_hk_tab, 4, 0,
                                           &run_pairs::utf16_to_big5,
                                           &big5hk2008_legacy_pua_desc, &run_pairs::utf16_to_big5_legacy_pua};

void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
