// UCS-2LE to Big5-HKSCS:2008: opens a state bound to the two encodings and
// to the composition table of the four Big5-HKSCS characters that Unicode
// spells as a letter followed by a combining mark.
#include "UCS-2LE%BIG5-HKSCS2008/UCS-2LE%BIG5-HKSCS2008.h"

#include <errno.h>
#include <stdlib.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"

extern "C" {

// Rows are searched in order; each pinc is written as the code of
// pinc_hkscs2008_tab.  U+00CA and U+00EA alone convert to 88 66 and 88 A7.
const comp_entry unicode_comp_hk_tab[4] = {
    {{0x00EA, 0x0304, 0, 0}, 2, 0xFFFF0000}, // 88 A3
    {{0x00EA, 0x030C, 0, 0}, 2, 0xFFFF0001}, // 88 A5
    {{0x00CA, 0x0304, 0, 0}, 2, 0xFFFF0002}, // 88 62
    {{0x00CA, 0x030C, 0, 0}, 2, 0xFFFF0003}, // 88 64
};

void *_icv_open(const void *)
{
    auto *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    if (st == NULL) {
        errno = ENOMEM;
        return ICV_OPEN_FAILED;
    }
    st->from_enc = &ucs2le_desc;
    st->to_enc = &big5hk2008_desc;
    if (!_generic_iconv_open(st)) {
        const int open_errno = errno;
        _icv_close(st);
        errno = open_errno;
        return ICV_OPEN_FAILED;
    }
    st->comp_direction = 0;
    st->comp_table = unicode_comp_hk_tab;
    st->comp_table_len = sizeof unicode_comp_hk_tab / sizeof unicode_comp_hk_tab[0];
    return st;
}

} // extern "C"
