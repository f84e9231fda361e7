// Rows are searched in order; each pinc is written as the code of
// pinc_hkscs2008_tab.  U+00CA and U+00EA alone convert to 88 66 and 88 A7.
// Modules into Big5-HKSCS compose with it while reading, modules out of it
// decompose the pincs while writing.
#include "encodings/unicode_comp_hk.h"

extern "C" {

const comp_entry unicode_comp_hk_tab[4] = {
    {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000}, // 88 A3
    {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001}, // 88 A5
    {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002}, // 88 62
    {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003}, // 88 64
};

} // extern "C"
