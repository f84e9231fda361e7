// The transliteration table: for a code point that Big5-HKSCS:2008 cannot
// encode, a run of at most 8 code points that it can.
#ifndef TRANSLIT_DATA_H
#define TRANSLIT_DATA_H

#include <stddef.h>
#include <stdint.h>

namespace translit {

struct entry {
    uint32_t cp;
    uint16_t offset; // into pool
    uint8_t len;     // code points, 0 to 8
};

extern const entry entries[];
extern const size_t entry_count;
extern const uint32_t pool[];

} // namespace translit

#endif
