// UTF-16BE to Big5-HKSCS:2008, composing the four letter + combining mark
// sequences while reading.
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-16.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

extern "C" {
// The 0 after the table's length of 4 goes with composing while reading; the Big5-to-UTF-16
// bindings pass 1 to split while writing. Each target descriptor has its own run function, so
// change them together.
const module_binding icv_module_binding = {&utf16be_desc, &big5hk2008_unicode_forms_desc, unicode_comp_hk_tab, 4, 0,
                                           &run_pairs::utf16be_to_big5,
                                           &big5hk2008_legacy_pua_desc, &run_pairs::utf16be_to_big5_legacy_pua};

// Ignores its argument: the binding above alone fixes both encodings.
void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
