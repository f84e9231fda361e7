// BIG5-WHATWG to UTF-16BE, as the WHATWG Encoding Standard's big5 decoder
// reads it, spelling the four pair pointers out as a letter and a combining
// mark while writing; "?" policies write U+FFFD, as the Standard does.
#include "encodings/BIG5-WHATWG.h"
#include "encodings/run_pairs.h"
#include "encodings/UTF-16.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/iconv_common_impl.h"

extern "C" {
const module_binding icv_module_binding = {&big5web_desc, &utf16be_fffd_desc, unicode_comp_hk_tab, 4, 1,
                                           &run_pairs::web_to_utf16be, NULL, NULL};

void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
