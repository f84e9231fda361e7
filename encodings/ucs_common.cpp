// The private data and the mappings that the Unicode encodings share.
#include "encodings/ucs_common.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

extern "C" {

// Allocates the word on first use and reuses it on later calls; returns 1, or -1 with ENOMEM and
// *udata still null.
int init_unicode_udata(void **udata)
{
    if (*udata == NULL) {
        void *block = malloc(sizeof(unicode_udata));
        if (block == NULL) {
            errno = ENOMEM;
            return -1;
        }
        *udata = block;
        *static_cast<unicode_udata *>(block) = 0;
    }
    // Clears only bits 0 to 11, so a copy that save_unicode_udata put above them survives a
    // repeated call.
    auto *u = static_cast<unicode_udata *>(*udata);
    *u &= ~ucs::fields_mask;
    return 1;
}

// Keeps the live fields and overwrites any earlier copy: fields of 0x011 make the word 0x011011.
void save_unicode_udata(void *udata)
{
    auto *u = static_cast<unicode_udata *>(udata);
    *u = (*u & ucs::fields_mask) | (*u & ucs::fields_mask) << ucs::saved_shift;
}

void restore_unicode_udata(void *udata)
{
    auto *u = static_cast<unicode_udata *>(udata);
    *u = (*u & ~ucs::fields_mask) | ((*u >> ucs::saved_shift) & ucs::fields_mask);
}

int unicode_inc_to_ucs4(uint32_t *ucs4, size_t *ucs4_len, uint32_t inc)
{
    if (inc == INC_NO_CHAR)
        return -1;
    *ucs4 = inc;
    *ucs4_len = sizeof(uint32_t);
    return 4;
}

int ucs4_to_unicode_inc(uint32_t *inc, const uint32_t *ucs4, size_t ucs4_len)
{
    assert(ucs4_len == sizeof(unsigned));
    const uint32_t c = *ucs4;
    // Returning 0 leaves *inc as it was, so the result must be tested before *inc is used.
    if (c > 0x10FFFF || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *inc = c;
    return 4;
}

} // extern "C"
