/* The shared records as a C compiler sees them. */
#include <stddef.h>
#include <stdio.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

/* Pins the layout of the shared records at compile time, so that a moved or resized member stops
   the build. The program itself prints two sizes and returns 0 only if one flag and the first
   replacement character have the expected values. */
_Static_assert(offsetof(conv_state, _errno) == 0, "_errno first");
_Static_assert(offsetof(conv_state, flags) < offsetof(conv_state, total), "member order");
_Static_assert(offsetof(conv_state, comp_buf) < offsetof(conv_state, restore_buf_len), "member order");
_Static_assert(sizeof(((conv_state *)0)->comp_buf) == 16, "four 32-bit units");
_Static_assert(sizeof(((conv_state *)0)->restore_buf) == 24, "six 32-bit units");
_Static_assert(offsetof(encoding_desc, non_id_chars) == 0, "non_id_chars first");
_Static_assert(offsetof(encoding_desc, ucs4_to_inc) == 16 * sizeof(void *), "seventeen members");
_Static_assert(sizeof(code_pair) == 8, "two 32-bit units");
/* Offsets 16 and 24 leave seq_len, with any padding, eight bytes. */
_Static_assert(offsetof(comp_entry, seq_len) == 16 && offsetof(comp_entry, pinc) == 24, "comp_entry layout");

int main(void)
{
    printf("records: conv_state %zu bytes, encoding_desc %zu bytes\n", sizeof(conv_state), sizeof(encoding_desc));
    return BEHAV_NON_ID_TRANSLITERATE == 0x4000 && GENERIC_UCS4_NON_ID_CHARS[0] == '?' ? 0 : 1;
}
