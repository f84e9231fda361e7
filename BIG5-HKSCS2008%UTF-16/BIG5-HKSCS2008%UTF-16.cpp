// Big5-HKSCS:2008 to UTF-16, written big endian after a byte-order mark,
// spelling the four pair codes out as a letter and a combining mark while
// writing.
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UTF-16.h"
#include "encodings/run_pairs.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

extern "C" {
const module_binding icv_module_binding = {&big5hk2008_full_desc, &utf16_desc, unicode_comp_hk_tab, 4, 1,
                                           &run_pairs::big5_to_utf16, NULL, NULL};

void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
