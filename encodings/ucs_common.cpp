// The private data and the mappings that the Unicode encodings share.
#include "encodings/ucs_common.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
#if defined(__SSE2__)
// The 16 units at `in` as 16 bytes at `out` when all are ASCII (and, unless
// `nul`, none is NUL); false, writing nothing, otherwise.
inline bool ascii_block(const unsigned char *in, unsigned char *out, bool nul)
{
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), zero));
    if (!nul)
        mask &= ~(_mm_movemask_epi8(_mm_cmpeq_epi16(a, zero)) | _mm_movemask_epi8(_mm_cmpeq_epi16(b, zero)));
    if (mask != 0xFFFF)
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(a, b));
    return true;
}
#endif
} // namespace

size_t ucs::ascii_units_to_bytes(const unsigned char *in, size_t left, unsigned char *out, size_t room, bool nul)
{
    size_t units = std::min({size_t{8}, left / 2, room});
    size_t done = 0;
    while (done < units) {
        const uint32_t v = in[2 * done] | uint32_t{in[2 * done + 1]} << 8;
        if (v >= 0x80 || (v == 0 && !nul))
            return 2 * done;
        out[done++] = static_cast<unsigned char>(v);
    }
#if defined(__SSE2__)
    if (done == 8)
        while ((left - 2 * done) / 2 >= 16 && room - done >= 16 && ascii_block(in + 2 * done, out + done, nul))
            done += 16;
#endif
    return 2 * done;
}

extern "C" {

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
    auto *u = static_cast<unicode_udata *>(*udata);
    *u &= ~ucs::fields_mask;
    return 1;
}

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
    if (c > 0x10FFFF || c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *inc = c;
    return 4;
}

} // extern "C"
