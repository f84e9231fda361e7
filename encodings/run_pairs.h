// The run loop of every pair of encodings that a module or the Python codec
// binds, one instance per kernel set (encodings/run_pairs.cpp).  A binding
// names its pair's; the linker keeps only the pairs that something names.
#ifndef RUN_PAIRS_H
#define RUN_PAIRS_H

#include "generic_iconv/engine_internal.h"

namespace run_pairs {
// Into Big5-HKSCS:2008: UCS-2LE into the table of its module, and the
// Unicode forms into the table with the placeholder codes (UCS-2LE so for
// the Python codec, which reads a str of two-byte kind as UCS-2).
extern const run_loops ucs2le_to_big5, ucs2le_to_big5_unicode_forms, utf8_to_big5, utf16le_to_big5,
    utf16be_to_big5, utf16_to_big5;
// The same into the table with the legacy private-use code points
// (BEHAV_LEGACY_PUA, and the Python codec's handler of it).
extern const run_loops ucs2le_to_big5_legacy_pua, utf8_to_big5_legacy_pua, utf16le_to_big5_legacy_pua,
    utf16be_to_big5_legacy_pua, utf16_to_big5_legacy_pua;
// Out of Big5-HKSCS:2008, through the full table.
extern const run_loops big5_to_utf8, big5_to_utf16le, big5_to_utf16be, big5_to_utf16, big5_to_ucs2le;
// BIG5-WHATWG both ways (its decoders write U+FFFD for "?").
extern const run_loops utf8_to_web, utf16le_to_web, utf16be_to_web, web_to_utf8, web_to_utf16le, web_to_utf16be;

// The loop of the pair from `from` to `to` among those above, or null: for
// what binds states by their descriptors (the Python codec, the tests).
const run_loops *of(const encoding_desc *from, const encoding_desc *to);
} // namespace run_pairs

#endif
