// UTF-16LE to BIG5-WHATWG, as the WHATWG Encoding Standard's big5 encoder
// writes it: no composition (the encoder has no pair).
#include "encodings/BIG5-WHATWG.h"
#include "encodings/run_pairs.h"
#include "encodings/UTF-16.h"
#include "generic_iconv/iconv_common_impl.h"

extern "C" {
const module_binding icv_module_binding = {&utf16le_desc, &big5web_desc, NULL, 0, 0, &run_pairs::utf16le_to_web, NULL, NULL};

void *_icv_open(const void *) { return icv_open_binding(&icv_module_binding); }
}
