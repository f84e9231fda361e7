// The transliteration library: for a character that Big5-HKSCS:2008 cannot
// encode, a replacement that it can (a traditional variant, a decomposition,
// or readable ASCII).  Pure constant data: no allocation, no state.
#include <stddef.h>
#include <stdint.h>

#include "translit/translit_data.h"

namespace {

const translit::entry *find(uint32_t cp)
{
    size_t lo = 0, hi = translit::entry_count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (translit::entries[mid].cp < cp)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < translit::entry_count && translit::entries[lo].cp == cp ? &translit::entries[lo] : nullptr;
}

} // namespace

// out: room for 8 code points; *out_len: the bytes written there.  Takes the
// UCS-4 form of one character (4 bytes); returns 0 when it has none to offer.
extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *out, uint64_t *out_len,
                                                                     const uint32_t *ucs4, size_t ucs4_len)
{
    if (out == nullptr || out_len == nullptr || ucs4 == nullptr || ucs4_len != sizeof(uint32_t))
        return 0;
    const translit::entry *e = find(ucs4[0]);
    if (e == nullptr)
        return 0;
    for (size_t i = 0; i < e->len; ++i)
        out[i] = translit::pool[e->offset + i];
    *out_len = 4u * e->len;
    return 1;
}
