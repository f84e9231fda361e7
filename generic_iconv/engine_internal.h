// Pieces of the engine that are not exported but that its tests reach.
#ifndef ENGINE_INTERNAL_H
#define ENGINE_INTERNAL_H

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/kernel_set.h"

namespace engine {

// The longest step: the composing read may take 4 characters of up to 4 bytes.
inline constexpr size_t max_step_bytes = 16;
// One input byte can become 6 incs of hex text: 16 bytes make 96 incs, which
// also holds the 8 code points of a transliteration.
inline constexpr size_t max_batch_incs = 6 * max_step_bytes;
// At most 6 held characters, each a single inc in every encoding pair that
// holds characters; 8 slots per character leave room to spare.
inline constexpr size_t max_held_incs = 6 * 8;
// What a batch can write: held characters in front of a step's batch, each
// inc perhaps a pinc spelt out as 4 code points of at most 4 bytes each.
inline constexpr size_t max_batch_bytes = (max_held_incs + max_batch_incs) * 4 * 4;

// Where the call reads and writes; loaded from the caller's four values at the
// start of a call and stored back before it returns.
struct cursor {
    const unsigned char *in;
    size_t in_left;
    unsigned char *out;
    size_t out_left;
};

// The converter for runs of plain characters of one pair of encodings (an
// instance of the run loop, generic_iconv/run_loop.h), which the engine uses
// in place of steps where it can.  It converts characters from the cursor
// exactly as steps would, as long as each is one it takes whole, and
// returns before the first that needs a step of its own (or when the input
// or the room is used up).  It is called only while nothing is held, no
// restoration flag is set, and the state reads and writes bytes (no wide
// characters, no direct converter).
using run_fn = void (*)(conv_state *st, cursor &c);

} // namespace engine

// A pair's run loop, one instance per kernel set (the modules' bindings
// name it; encodings/run_pairs.h has every pair's), and the encodings and
// composition it is for: a state whose descriptors or composition are
// others runs steps alone.
struct run_loops {
    const encoding_desc *from;
    const encoding_desc *to;
    const comp_entry *comp_table;
    int comp_direction;
    engine::run_fn run[engine::kernel_set_count];

    bool fits(const conv_state *st) const
    {
        return from == st->from_enc && to == st->to_enc && comp_table == st->comp_table &&
               comp_direction == st->comp_direction;
    }
};

namespace engine {

// The loop a state runs: chosen when it is opened (or its target changes),
// for the processor.
struct chosen_loop {
    const run_loops *loops;
    run_fn run;
};
inline chosen_loop choose_loop(const run_loops *loops, kernel_set k)
{
    return {loops, loops != nullptr ? loops->run[static_cast<size_t>(k)] : nullptr};
}

// _generic_iconv with the state's loop: the same results, faster.
size_t convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft,
               chosen_loop loop);

// What becomes of an illegal character and of one without counterpart, as
// the flag word says: the one place that states the order in which the
// policy bits are tested.  The general step acts on these values, and the
// run loop keeps in itself the characters whose fate is to be dropped or
// to become the target's replacement character.
enum class illegal_policy { drop, replace_char, replace_hex, fail };
enum class non_id_policy {
    drop,
    replace_hex,
    transliterate_else_fail,    // the library's text, else EILSEQ
    transliterate_else_replace, // the library's text, else "?"
    fail,
    replace_char, // "?", the target's replacement
};

inline illegal_policy illegal_policy_of(uint32_t flags)
{
    if (flags & BEHAV_ILLEGAL_DISCARD)
        return illegal_policy::drop;
    if (flags & BEHAV_ILLEGAL_REPLACE_CHAR)
        return illegal_policy::replace_char;
    if (flags & BEHAV_ILLEGAL_REPLACE_HEX)
        return illegal_policy::replace_hex;
    return illegal_policy::fail;
}

// `can_transliterate`: the state has the library's function.
inline non_id_policy non_id_policy_of(uint32_t flags, bool can_transliterate)
{
    if (flags & BEHAV_NON_ID_DISCARD)
        return non_id_policy::drop;
    if (flags & BEHAV_NON_ID_REPLACE_HEX)
        return non_id_policy::replace_hex;
    if ((flags & BEHAV_NON_ID_TRANSLITERATE) && can_transliterate)
        return (flags & BEHAV_NON_ID_FAIL) ? non_id_policy::transliterate_else_fail
                                           : non_id_policy::transliterate_else_replace;
    if (flags & BEHAV_NON_ID_FAIL)
        return non_id_policy::fail;
    return non_id_policy::replace_char;
}

inline non_id_policy non_id_policy_of(const conv_state *st)
{
    return non_id_policy_of(st->flags, st->transliterate_fn != NULL);
}

} // namespace engine

// Writes a batch of target incs all or nothing; on failure `_errno` says why
// and the output is as it was.
void output_incs(conv_state *st, const uint32_t *incs, size_t len, engine::cursor &c);

// Maps one source inc that is known to convert to target incs; returns their
// length in bytes.
size_t incs_to_incs(conv_state *st, uint32_t *incs, uint32_t inc);

// 1: full match (pinc stored), 0: the beginning of a longer row, -1: no row agrees.
int compose_match(const uint32_t *buf, size_t buf_len, const comp_entry *table, size_t comp_len, uint32_t *inc);

// Hex text for `n` input bytes: the prefix and two upper-case digits per byte,
// as target incs.  Returns the length in bytes (24 per input byte).
size_t replace_with_hex_string(const uint32_t *prefix, const encoding_desc *to, const unsigned char *bytes,
                               size_t n, uint32_t *incs);

// The byte spelt by two hex digit characters of the source.
unsigned toDecml(uint32_t c0, uint32_t c1, const encoding_desc *from);

#endif
