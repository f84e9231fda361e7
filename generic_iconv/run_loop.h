// The run loop: runs of plain characters converted without the general
// step, written once and instantiated for each pair of encodings from the
// inline primitives that the two encodings provide.  Everything unusual
// (composition starters, incomplete input, hex and
// transliteration policies, the strict policy, NUL in string mode, a
// character without room, a byte-order mark still to be written) is left to
// the general step, which the engine runs for that one character before it
// calls the loop again.  Illegal input that is dropped or replaced by "?"
// stays in the loop.
//
// Each character is converted exactly as a step would: its whole output or
// nothing, the input moved past it only when written, and the loop ends as
// soon as the output is exactly full.  Room and input are counts, never
// pointers past the caller's buffers: any count up to SIZE_MAX is valid.
//
// A source provides
//   static constexpr size_t max_len: the bytes of its longest character;
//   static bool prepare(conv_state *, const unsigned char *in, size_t left)
//       settles its private data as its first read would; false when the
//       loop must leave the text to the steps;
//   static size_t read(const unsigned char *p, size_t left, uint32_t &cp)
//       the length of a well-formed character at p and its code point, or 0
//       for anything that a step must see (a byte-order mark among them);
//   static size_t ascii_to_bytes(const unsigned char *p, size_t left,
//                                unsigned char *out, size_t room, bool nul)
//       a block of ASCII characters written as bytes (optional: return 0),
//       none of them NUL unless `nul`, and ascii_unit, the bytes of each;
//   static size_t illegal_length(const unsigned char *p, size_t left)
//       the bytes of the illegal character at p as the read reports it, or
//       0 for anything else (an incomplete character at the end among them);
//   static size_t read_replacing(const unsigned char *p, uint32_t &cp)
//       (optional) with max_len bytes at p, p[0] not ASCII: a character of
//       the BMP as read() gives it, or an illegal character that is one
//       byte alone as "?", without a branch between the two; 0 otherwise.
// A target provides
//   static constexpr size_t max_len: the most bytes a character becomes;
//   static bool prepare(conv_state *) as the source's;
//   static int write(uint32_t cp, unsigned char *out, size_t room)
//       the bytes written, 0 for too little room, -1 for no counterpart;
//   static constexpr bool ascii_is_byte: ASCII is written as itself;
//   static constexpr bool ascii_is_le_unit: ASCII is written as a
//       little-endian 16-bit unit (from a source with ascii_to_units);
//   static size_t write_bmp(uint32_t cp, unsigned char *out)
//       (optional) a character of the BMP, none a surrogate nor U+FFFE or
//       U+FFFF, written with room for max_len, by the same stores whatever
//       it is: the bytes written.  With the source's read_replacing, "?"
//       for illegal input goes without a branch of its own.
// and may provide a table for BMP code points and 16-bit units:
//   static const unsigned char *unit_bytes_of(uint32_t u)
//       the bytes that u becomes, first byte first, or a first byte of
//       unit_marker for a unit the table does not write, followed by
//       unit_none when u has no counterpart;
//   static size_t write_units(__m128i units, unsigned char *out, bool replace, size_t &replaced)
//       (SSE2) the 8 units of a register written from the table with room
//       for 16 bytes: the bytes written, or 0, writing nothing, when the
//       table marks one; with `replace`, units without counterpart are
//       written as its replacement character, and `replaced` counts them;
//   static size_t write_units(__m128i units, const unsigned char *memory,
//                             unsigned char *out, bool replace, size_t &replaced)
//       the same for units that are also in memory, in native order, at
//       `memory`, from which they are loaded (what the source's
//       units_in_input asks for);
//   static size_t write_units(const uint16_t (&units)[8], unsigned char *out,
//                             bool replace, size_t &replaced)
//       the same for 8 units in memory alone, none ASCII.
// The table marks NUL, the composition starters, and every unit that a
// Unicode source reads specially (the surrogates, the byte-order mark,
// U+FFFE, U+FFFF), so that a source reads for it only what the table does
// not see:
//   static size_t table_unit(const unsigned char *p, size_t left, uint32_t &u)
//       the length of a character at p whose unit the table may take as it
//       stands, and the unit; 0 for the read to see;
//   static size_t units_block(const unsigned char *p, __m128i &units)
//       (SSE2) a block of 8 such characters at p, as native 16-bit lanes,
//       and its length in bytes; 0 when the bytes are no such block.  It
//       may read 8 * max_len bytes, what 8 of its longest characters take;
//   static constexpr bool units_in_input (optional): a block's units are its
//       input bytes as they stand, in native order;
//   or static size_t units_block(const unsigned char *p, uint16_t (&units)[8])
//       the same with the units in memory, none ASCII, for a target that
//       writes them from there;
//   static size_t mixed_block(const unsigned char *p, bool replace, bool nul, __m128i &units)
//       (SSE2, optional) a block of 8 characters of whatever kinds the loop
//       takes, as units of the BMP in a register, and its length: with
//       `replace`, illegal bytes alone among them as "?", and NUL only with
//       `nul`; 0 for anything else.  It may read 8 * max_len + 1 bytes.
// Any source may give such blocks to any target that writes them
// (write_units(units, out), or as above for a target with a table; writing
// at most max_len bytes a unit; the characters of a block from a source
// other than the 16-bit ones are of the BMP, none NUL).
#ifndef RUN_LOOP_H
#define RUN_LOOP_H

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "generic_iconv/engine_internal.h"

namespace engine {

// The first code points of the rows of a composition table read in compose
// mode: characters that may begin a sequence, which the steps compose.
struct starters {
    uint32_t first[4];
    size_t count = 0;

    explicit starters(const conv_state *st)
    {
        if (st->comp_table == NULL || st->comp_direction != 0)
            return;
        for (size_t r = 0; r < st->comp_table_len; ++r) {
            bool seen = false;
            for (size_t k = 0; k < count; ++k)
                seen |= first[k] == st->comp_table[r].seq[0];
            if (!seen && count < 4)
                first[count++] = st->comp_table[r].seq[0];
            else if (!seen)
                count = SIZE_MAX; // more than the loop checks: no loop
        }
        if (count == 0 || count == SIZE_MAX)
            return; // has() finds nothing among none
        uint32_t highest = first[0];
        lowest = first[0];
        for (size_t k = 1; k < count; ++k) {
            lowest = std::min(lowest, first[k]);
            highest = std::max(highest, first[k]);
        }
        span = highest - lowest;
    }
    bool has(uint32_t cp) const
    {
        if (cp - lowest > span)
            return false; // most characters: one compare
        for (size_t k = 0; k < count; ++k)
            if (first[k] == cp)
                return true;
        return false;
    }
    uint32_t lowest = 0, span = 0;
};

// The optional capabilities of the primitives (see the top of this file),
// each by name, so that run_pairs.cpp states which each pair has: a
// misspelt or missing primitive is then a compile error there, not a path
// the loop silently leaves out.
#if defined(__SSE2__)
inline constexpr bool has_sse2 = true; // the blocks are built of SSE2 registers
#else
inline constexpr bool has_sse2 = false;
#endif
template <class Target>
concept table_target = requires(uint32_t u) { Target::unit_bytes_of(u); };
template <class Source>
concept unit_source = requires(const unsigned char *p, uint32_t &u) { Source::table_unit(p, size_t{}, u); };
// "?" for illegal bytes read and written without a branch of its own.
template <class Source, class Target>
concept replacing_pair = requires(const unsigned char *p, unsigned char *o, uint32_t &cp) {
    Source::read_replacing(p, cp);
    Target::write_bmp(cp, o);
};
template <class Source>
concept units_in_input_source = requires { requires Source::units_in_input; };
// A target whose "no counterpart" the state's descriptor may still write:
// the loop never decides such a character itself.
template <class Target>
concept partial_table_target = requires { requires Target::table_is_partial; };
#if defined(__SSE2__)
template <class Source>
concept mixed_block_source = requires(const unsigned char *p, __m128i &b) { Source::mixed_block(p, true, true, b); };
// Blocks whose units the source makes into memory (none ASCII).
template <class Source, class Target>
concept memory_blocks = requires(const unsigned char *p, unsigned char *o, uint16_t (&units)[8], size_t &replaced) {
    Source::units_block(p, units);
    Target::write_units(units, o, true, replaced);
};
template <class Source, class Target>
concept unit_blocks =
    memory_blocks<Source, Target> ||
    (requires(const unsigned char *p, __m128i &units) { Source::units_block(p, units); } &&
     (requires(__m128i units, unsigned char *o) { Target::write_units(units, o); } ||
      requires(__m128i units, unsigned char *o, size_t &replaced) { Target::write_units(units, o, true, replaced); }));
#else
template <class Source, class Target>
concept unit_blocks = false;
template <class Source>
concept mixed_block_source = false;
#endif

template <class Source, class Target> void run_loop(conv_state *st, cursor &c)
{
    if (c.in_left == 0 || !Source::prepare(st, c.in, c.in_left) || !Target::prepare(st))
        return;
    const starters start(st);
    if (start.count == SIZE_MAX)
        return;
    const bool nul_is_plain = !st->via_iconvstr;
    // Characters without counterpart, and illegal ones, stay in the loop
    // when their policy drops them or makes them "?"; hex text,
    // transliteration and the strict policy are the general step's.
    const non_id_policy non_id = non_id_policy_of(st);
    const bool discard = non_id == non_id_policy::drop;
    const bool non_id_in_loop = !partial_table_target<Target> && (discard || non_id == non_id_policy::replace_char);
    enum class illegal_in_loop { no, drop, replace };
    const illegal_policy illegal_fate = illegal_policy_of(st->flags);
    const illegal_in_loop illegal = illegal_fate == illegal_policy::drop           ? illegal_in_loop::drop
                                    : illegal_fate == illegal_policy::replace_char ? illegal_in_loop::replace
                                                                                   : illegal_in_loop::no;

    // Locals, not the cursor or an object's members: stores through the
    // output pointer could otherwise alias them and force them back to
    // memory every time (measured a third more instructions per character).
    const unsigned char *in = c.in;
    size_t in_left = c.in_left;
    unsigned char *out = c.out;
    size_t room = c.out_left;
    size_t total = 0;

    enum class result { next, recount, stop };
    // "?", the target's replacement character, written; false when it does
    // not fit.
    const auto replacement = [&](size_t space) __attribute__((always_inline)) {
        const int q = Target::write('?', out, space);
        if (q <= 0)
            return false;
        out += q;
        room -= static_cast<size_t>(q);
        return true;
    };
    // A character of `len` bytes whose code point or unit is u, written from
    // the target's table when it has it there, or dropped or replaced there
    // when it has no counterpart; false otherwise.
    const auto from_table = [&](uint32_t u, size_t len, size_t space) __attribute__((always_inline)) {
        if constexpr (table_target<Target>) {
            const unsigned char *e = Target::unit_bytes_of(u);
            if (space < 2)
                return false;
            if (e[0] != Target::unit_marker) {
                const size_t w = u < 0x80 ? 1 : 2; // ASCII is its first byte alone
                out[0] = e[0];
                if (w == 2)
                    out[1] = e[1];
                out += w;
                room -= w;
            } else {
                if (e[1] != Target::unit_none || !non_id_in_loop)
                    return false;
                if (!discard) {
                    // "?" fits in the room checked above: written without
                    // replacement()'s test, which measured slower here.
                    const int q = Target::write('?', out, space);
                    out += q;
                    room -= static_cast<size_t>(q);
                }
                ++total;
            }
            in += len;
            in_left -= len;
            return true;
        }
        return false;
    };
    // A run of ASCII at the input copied in blocks, where the source and the
    // target have a way; false when it copied nothing.
    const auto ascii_run = [&]() __attribute__((always_inline)) {
        const auto took = [&](size_t n, size_t written) {
            if (n == 0)
                return false;
            in += n;
            in_left -= n;
            out += written;
            room -= written;
            return true;
        };
        if constexpr (Target::ascii_is_byte) {
            const size_t n = Source::ascii_to_bytes(in, in_left, out, room, nul_is_plain);
            return took(n, n / Source::ascii_unit);
        } else if constexpr (Target::ascii_is_le_unit && Source::ascii_unit == 1) {
            const size_t n = Source::ascii_to_units(in, in_left, out, room, nul_is_plain);
            return took(n, 2 * n);
        }
        return false;
    };
    // One character, or a stretch of ASCII; stop when a step must take the
    // character (or it does not fit).  With `sure`, the input holds the
    // longest character and the output has room for the longest output.
    const auto one = [&](auto sure) __attribute__((always_inline)) {
        const size_t left = sure ? Source::max_len : in_left;
        const size_t space = sure ? Target::max_len : room;
        if constexpr (table_target<Target> && unit_source<Source>) {
            uint32_t u = 0;
            const size_t len = Source::table_unit(in, left, u);
            if (len != 0 && from_table(u, len, space))
                return result::next;
        }
        if constexpr (replacing_pair<Source, Target>) {
            // Illegal bytes among the characters, each becoming "?": read
            // and written without a branch between "?" and the character.
            uint32_t cp = 0;
            size_t len = 0;
            if (sure && illegal == illegal_in_loop::replace && in[0] >= 0x80 &&
                (len = Source::read_replacing(in, cp)) != 0 && !start.has(cp)) {
                const size_t w = Target::write_bmp(cp, out);
                out += w;
                room -= w;
                in += len;
                in_left -= len;
                return result::next;
            }
        }
        uint32_t cp = 0;
        const size_t len = Source::read(in, left, cp);
        if (len == 0) {
            // Illegal input that is dropped or becomes "?" stays in the loop;
            // the hex form and the end of the call are the step's.
            if (illegal == illegal_in_loop::no)
                return result::stop;
            const size_t bad = Source::illegal_length(in, in_left);
            if (bad == 0)
                return result::stop;
            if (illegal == illegal_in_loop::replace && !replacement(space))
                return result::stop;
            // No longer than a character, nor "?" than a character's
            // output: within what a sure stretch counts.
            in += bad;
            in_left -= bad;
            return result::next;
        }
        if (cp < 0x80) {
            if (cp == 0 && !nul_is_plain)
                return result::stop;
            if (ascii_run())
                return result::recount;
        } else {
            if (start.has(cp))
                return result::stop;
        }
        const int w = Target::write(cp, out, space);
        if (w == 0)
            return result::stop;
        if (w > 0) {
            out += w;
            room -= static_cast<size_t>(w);
        } else {
            if (!non_id_in_loop || (!discard && !replacement(space)))
                return result::stop;
            ++total;
        }
        in += len;
        in_left -= len;
        return result::next;
    };

    for (;;) {
        // Characters that surely fit, in and out: no bound is checked for
        // them.  The tail is converted with its bounds checked.
        size_t n = std::min(in_left / Source::max_len, room / Target::max_len);
        if (n == 0) {
            while (in_left != 0 && room != 0 && one(std::false_type{}) != result::stop) {
            }
            break;
        }
        result r = result::next;
        if constexpr (unit_blocks<Source, Target>) {
            // Blocks of 8 units, each a block that surely fits; a block
            // that is not one, or that has a unit the table marks, goes one
            // by one.
            constexpr size_t units = 8;
            const bool replace = non_id_in_loop && !discard; // "?" in a block, where the loop writes it
            while (n != 0 && r == result::next) {
                size_t taken = 0, w = 0;
                if constexpr (memory_blocks<Source, Target>) {
                    uint16_t held[units];
                    if (n >= units && (taken = Source::units_block(in, held)) != 0) {
                        size_t replaced = 0;
                        w = Target::write_units(held, out, replace, replaced);
                        if (w != 0)
                            total += replaced;
                    }
                } else {
                    __m128i block;
                    bool whole = n >= units && (taken = Source::units_block(in, block)) != 0;
                    if constexpr (mixed_block_source<Source>) {
                        // Else a block of characters of several kinds, at one
                        // that is not ASCII (runs of ASCII go in wider
                        // blocks); n of 9 or more holds the byte more it reads.
                        if (!whole && n > units && in[0] >= 0x80)
                            whole = (taken = Source::mixed_block(in, illegal == illegal_in_loop::replace,
                                                                 nul_is_plain, block)) != 0;
                    }
                    if (whole) {
                        if constexpr (table_target<Target>) {
                            size_t replaced = 0;
                            if constexpr (units_in_input_source<Source>)
                                w = Target::write_units(block, in, out, replace, replaced); // the units are the input
                            else
                                w = Target::write_units(block, out, replace, replaced);
                            if (w != 0)
                                total += replaced;
                        } else {
                            w = Target::write_units(block, out);
                        }
                    }
                }
                if (w != 0) {
                    in += taken;
                    in_left -= taken;
                    out += w;
                    room -= w;
                    n -= units;
                    // A byte a unit: ASCII, perhaps a long run of it, which
                    // goes in wider blocks.
                    if (Target::ascii_is_byte && w == units && ascii_run())
                        r = result::recount; // beyond what n counted
                    continue;
                }
                for (size_t k = std::min(n, units); k != 0 && (r = one(std::true_type{})) == result::next; --k)
                    --n;
            }
        } else {
            while (n-- != 0 && (r = one(std::true_type{})) == result::next) {
            }
        }
        if (r == result::stop)
            break;
    }
    st->total += total;
    c.in = in;
    c.in_left = in_left;
    c.out = out;
    c.out_left = room;
}

} // namespace engine

#endif
