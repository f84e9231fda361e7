// The run loop: runs of plain characters converted without the general
// step, written once and instantiated for each pair of encodings from the
// inline primitives that the two encodings provide.  Everything unusual
// (composition starters, incomplete input, hex and
// transliteration policies, the strict policy, NUL in string mode, a
// character without room, a byte-order mark still to be written) is left to
// the general step, which the engine runs for that one character before it
// calls the loop again.  Illegal input that is dropped or replaced by the
// target's replacement character ("?", or U+FFFD for a target that says so
// with replacing_with) stays in the loop.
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
//                                unsigned char *out, size_t room, bool nul,
//                                bool tail)
//       a block of ASCII characters written as bytes (optional: return 0),
//       none of them NUL unless `nul`, and ascii_unit, the bytes of each;
//       without `tail` (only for a source with ascii_ahead), only whole
//       blocks of 16, the end of the run being left to the loop's blocks;
//   static size_t illegal_length(const unsigned char *p, size_t left)
//       the bytes of the illegal character at p as the read reports it, or
//       0 for anything else (an incomplete character at the end among them);
//   static size_t read_replacing(const unsigned char *p, uint32_t rep, uint32_t &cp)
//       (optional) with max_len bytes at p, p[0] not ASCII: a character of
//       the BMP as read() gives it, or an illegal character that is one
//       byte alone as rep (the target's replacement, "?" or U+FFFD),
//       without a branch between the two; 0 otherwise.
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
//       templated on a bool Often (false by default): with it, such units
//       are taken as frequent (no branch on whether the block has any),
//       for a source whose blocks ask for it (adapts_to_replacements);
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
//   static constexpr bool adapts_to_replacements (optional): the blocks take
//       "?" as frequent where it falls often (write_units'
//       Often);
//   static bool ascii_ahead(const unsigned char *p) (optional): whether the
//       16 characters at p are ASCII, for a source whose blocks take ASCII
//       among other characters (a run of ASCII then leaves its end to them);
//   or static size_t units_block(const unsigned char *p, uint16_t (&units)[8])
//       the same with the units in memory, none ASCII, for a target that
//       writes them from there;
//   static size_t mixed_block(const unsigned char *p, bool replace, bool nul, uint16_t rep, __m128i &units)
//       (SSE2, optional) a block of 8 characters of whatever kinds the loop
//       takes, as units of the BMP in a register, and its length: with
//       `replace`, illegal bytes alone among them as rep, and NUL only
//       with `nul`; 0 for anything else.  It may read 8 * max_len + 1 bytes.
// In the kernels with VBMI2 a pair may also have windows of mixed text:
//   Source::wide_window(const unsigned char *p, bool nul)
//       up to 64 bytes at p (which it reads whole) of characters of one
//       byte and of several, as a lanes::wide_window; its len 0 for none;
//   Target::write_wide(const lanes::wide_window &w, unsigned char *out, bool replace)
//       the window written with room for 64 bytes, or up to its first
//       character that the step must see: the bytes read and written, the
//       characters, and those replaced by "?" (with `replace`);
// or, for a target of 16-bit units,
//   Source::wide_units(const unsigned char *p, bool replace, bool nul, uint16_t rep)
//       up to 32 characters from the 64 bytes at p as units of the BMP (a
//       lanes::wide_units), with `replace` illegal bytes alone as rep;
//   Target::write_wide(const lanes::wide_units &w, unsigned char *out)
//       their units written with room for 64 bytes: the bytes written;
// or, from a 16-bit source into a target with a table,
//   Source::unit_window(const unsigned char *p, uint16_t (&swapped)[32])
//       the 32 units at p in native order in memory (the input itself, or
//       swapped into `swapped`);
//   Target::write_unit_window(const unsigned char *units, unsigned char *out, bool replace)
//       them written from the table with room for 64 bytes, or up to the
//       first that the step must see: the bytes read and written, the
//       characters, and those replaced by "?".
// A target with a table may also write a source's memory_blocks with "?"
// and no branch on it (write_units_replacing(units, out): the bytes
// written, 0 for a unit the step must see, and those replaced).
// Any source may give such blocks to any target that writes them
// (write_units(units, out), or as above for a target with a table; writing
// at most max_len bytes a unit; the characters of a block from a source
// other than the 16-bit ones are of the BMP, none NUL).  A target without a
// table may template write_units(units, out) on a bool Mixed: then the
// units of a block of several kinds go to write_units<true> where they
// are often written otherwise (see writes_mixed_blocks_apart).
// Each optional capability has a name below (table_target, unit_blocks, ...),
// and encodings/run_pairs.cpp asserts which ones each pair has, so that a
// misspelt primitive fails to compile rather than leave a path out.  Every
// primitive that uses more than SSE2 is a member of a type templated on the
// kernel set (generic_iconv/kernel_set.h), which each instance is built for.
#ifndef RUN_LOOP_H
#define RUN_LOOP_H

#include <assert.h>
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
    Source::read_replacing(p, uint32_t{'?'}, cp);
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
concept mixed_block_source = requires(const unsigned char *p, __m128i &b) {
    Source::mixed_block(p, true, true, uint16_t{'?'}, b);
};
// Blocks whose units the source makes into memory (none ASCII).
template <class Source, class Target>
concept memory_blocks = requires(const unsigned char *p, unsigned char *o, uint16_t (&units)[8], size_t &replaced) {
    Source::units_block(p, units);
    Target::write_units(units, o, true, replaced);
};
// Wide windows of text (lanes::wide_window), which the source makes and
// the target writes.
template <class Source, class Target>
concept wide_blocks = requires(const unsigned char *p, unsigned char *o) {
    Target::write_wide(Source::wide_window(p, true), o, true);
};
// The same as units of the BMP, which the source makes (lanes::wide_units).
template <class Source, class Target>
concept wide_unit_blocks = requires(const unsigned char *p, unsigned char *o) {
    Target::write_wide(Source::wide_units(p, true, true, uint16_t{'?'}), o);
};
// Windows of 32 units of a 16-bit source, which the target writes from its
// table.
template <class Source, class Target>
concept unit_windows = requires(const unsigned char *p, unsigned char *o, uint16_t (&swapped)[32]) {
    Target::write_unit_window(Source::unit_window(p, swapped), o, true);
};
// Blocks of units that the source makes in memory (of three-byte UTF-8
// forms), which the target writes with "?" for those without counterpart
// and no branch on whether there are any.
template <class Source, class Target>
concept replacing_blocks = requires(const unsigned char *p, unsigned char *o, uint16_t (&units)[8]) {
    Source::units_block(p, units);
    Target::write_units_replacing(units, o);
};
template <class Source, class Target>
concept wide_windows = wide_blocks<Source, Target> || wide_unit_blocks<Source, Target> || unit_windows<Source, Target>;
// A target that writes the units of a block of several kinds by a call of
// its own (write_units<true>).
template <class Target>
concept mixed_units_target = requires(__m128i units, unsigned char *o) { Target::template write_units<true>(units, o); };
template <class Source, class Target>
concept unit_blocks =
    memory_blocks<Source, Target> ||
    (requires(const unsigned char *p, __m128i &units) { Source::units_block(p, units); } &&
     (requires(__m128i units, unsigned char *o) { Target::write_units(units, o); } ||
      requires(__m128i units, unsigned char *o, size_t &replaced) { Target::write_units(units, o, true, replaced); }));
#else
template <class Source, class Target>
concept wide_blocks = false;
template <class Source, class Target>
concept wide_unit_blocks = false;
template <class Source, class Target>
concept unit_windows = false;
template <class Source, class Target>
concept replacing_blocks = false;
template <class Source, class Target>
concept unit_blocks = false;
template <class Target>
concept mixed_units_target = false;
template <class Source>
concept mixed_block_source = false;
#endif

// The character that a target writes for the "?" policies: "?" unless its
// type says otherwise (replacing_with); the loop writes it only for a
// state whose descriptor has the same.
template <class Target> constexpr uint32_t replacement_of()
{
    if constexpr (requires { Target::replacement; })
        return Target::replacement;
    else
        return '?';
}
template <class Target, uint32_t Replacement> struct replacing_with : Target {
    static constexpr uint32_t replacement = Replacement;
};

// What the loop does with an illegal character, or one without counterpart,
// as the state's policy says: drop it, write "?" (the target's replacement),
// or leave it to the step (hex text, transliteration, the strict policy).
enum class loop_fate { step, drop, replace };
constexpr loop_fate loop_fate_of(illegal_policy p)
{
    return p == illegal_policy::drop ? loop_fate::drop : p == illegal_policy::replace_char ? loop_fate::replace : loop_fate::step;
}
constexpr loop_fate loop_fate_of(non_id_policy p)
{
    return p == non_id_policy::drop ? loop_fate::drop : p == non_id_policy::replace_char ? loop_fate::replace : loop_fate::step;
}

// Where a run stands: its input and its room, counted from where they
// begin, and how far a route may go.  Most characters are converted in
// stretches of characters that surely fit, in and out (each no longer than
// the longest of the source, InMax bytes, and none writing more than the
// longest of the target, OutMax); a route there that is handed bare
// pointers (a block, a character read and written without a count) is
// asserted to stay within what it counts of them, and a block, before it
// is called, to have what it may read and write.  Elsewhere every move is
// asserted within the input and the room.  The assertions stay in every build: the blocks load and
// store whole registers.
template <size_t InMax, size_t OutMax> struct run_cursor {
    const unsigned char *in;
    size_t in_left;
    unsigned char *out;
    size_t room;
    size_t replaced = 0; // characters dropped or replaced by "?", which the call counts

    // The characters that surely fit: at most InMax bytes each are there,
    // and room for OutMax bytes each.
    __attribute__((always_inline)) size_t sure() const { return std::min(in_left / InMax, room / OutMax); }
    // Before a route that may read `read` bytes and write `written`, with
    // `sure` characters that surely fit (a count the route's own test
    // makes, with which the compiler folds this one).
    __attribute__((always_inline)) static void reserve(size_t sure, size_t read, size_t written)
    {
        assert(sure >= (read + InMax - 1) / InMax && sure >= (written + OutMax - 1) / OutMax &&
               "a block reads and writes within the buffers");
    }
    // A move of `chars` characters counted sure, by a route handed bare
    // pointers (a block, a character read and written without a count).
    __attribute__((always_inline)) void advance_sure(size_t chars, size_t read, size_t written)
    {
        assert(read <= chars * InMax && written <= chars * OutMax && "a sure route stays within what it counts");
        move(read, written);
    }
    // A move by primitives that were handed their bounds (a character
    // counted sure: InMax bytes to read, OutMax to write; an ASCII run: the
    // input and the room) and keep to them themselves: a test of it a
    // character measured 2 to 5% on mixed text.
    __attribute__((always_inline)) void advance_bounded(size_t read, size_t written) { move(read, written); }
    // Any other move.
    __attribute__((always_inline)) void advance(size_t read, size_t written)
    {
        assert(read <= in_left && written <= room && "the run moves within the buffers");
        move(read, written);
    }

private:
    __attribute__((always_inline)) void move(size_t read, size_t written)
    {
        in += read;
        in_left -= read;
        out += written;
        room -= written;
    }
};

// The loop over a state's text: its routes, each a member (the characters
// that surely fit, a block of 8, an ASCII run, one character), and the
// policy they share.  The cursor is a local of go() that the routes move;
// everything that touches it is inlined, so that the compiler keeps it in
// registers: in memory, every store through the output pointer could alias
// it (one of its members left out of line measured 10 to 30% more
// instructions a block).
template <class Source, class Target> class run_of {
public:
    run_of(conv_state *st, const starters &start)
        : start_(start), nul_is_plain_(!st->via_iconvstr),
          illegal_(in_loop(loop_fate_of(illegal_policy_of(st->flags)), st)),
          non_id_(partial_table_target<Target> ? loop_fate::step : in_loop(loop_fate_of(non_id_policy_of(st)), st)),
          replace_in_blocks_(non_id_ == loop_fate::replace)
    {
    }

    // Converts until a character needs a step, or the input or the room is
    // used up; then the cursor and the count of characters dropped or
    // replaced go back to the engine.
    __attribute__((always_inline)) void go(conv_state *st, cursor &c) const
    {
        cursor_type at{c.in, c.in_left, c.out, c.out_left};
        bool often = false;
        for (;;) {
            // Characters that surely fit, in and out (each no longer than the
            // longest of the source, and none writing more than the longest
            // of the target): for them no bound is checked.  The tail is
            // converted with its bounds checked.
            const size_t sure = at.sure();
            if (sure == 0) {
                while (at.in_left != 0 && at.room != 0 && one(at, std::false_type{}) != step::stop) {
                }
                break;
            }
            if constexpr (adapts_to_replacements) {
                // A block with a "?" in it ends the usual stretch; the next
                // takes "?" as frequent, and so do those after it while "?"
                // falls once in 64 characters or more (often_stretch_of).
                // The usual stretch counts only its own "?" (the call's
                // count is kept aside): the registers its blocks use are
                // few to spare.
                if (often) [[unlikely]] {
                    if (often_stretch(at, sure, often) == step::stop)
                        break;
                    continue;
                }
                st->total += at.replaced;
                at.replaced = 0;
            }
            const step r = sure_stretch<false>(at, sure);
            if (r == step::stop)
                break;
#if defined(__x86_64__)
            if constexpr (wide_windows<Source, Target>) {
                if (r == step::wide && !wide_stretch(at))
                    break;
            }
            if constexpr (replacing_blocks<Source, Target>) {
                if (r == step::replacing && !replacing_stretch(at))
                    break;
            }
#endif
            if constexpr (adapts_to_replacements)
                often = at.replaced != 0 && replace_in_blocks_;
        }
        st->total += at.replaced;
        c.in = at.in;
        c.in_left = at.in_left;
        c.out = at.out;
        c.out_left = at.room;
    }

private:
    using cursor_type = run_cursor<Source::max_len, Target::max_len>;
    static constexpr uint32_t replacement = replacement_of<Target>();

    // "?" stays in the loop only when the state's target writes what the
    // loop does for it.
    static loop_fate in_loop(loop_fate f, const conv_state *st)
    {
        const encoding_desc *to = st->to_enc;
        const bool same = to->non_id_chars_len == sizeof(uint32_t) && to->non_id_chars[0] == replacement;
        return f == loop_fate::replace && !same ? loop_fate::step : f;
    }
    enum class step { next, recount, stop, wide, replacing }; // wide, replacing: what to take next (windows, replacing_stretch)
    static constexpr size_t block_units = 8;
    // Whether the blocks are written from a table that takes "?" as rare or,
    // where it falls often, as frequent (write_units' Often), as
    // the source asks (adapts_to_replacements): UCS-2 and UTF-16, whose
    // blocks mix ASCII, CJK and "?".  UTF-8 does not ask: its blocks of
    // several kinds always take "?" as frequent (block()), and its blocks
    // of three-byte forms, packed whenever "?" is frequent, measured 0.86
    // to 0.94 so.
    static constexpr bool adapts_to_replacements = table_target<Target> && requires {
        requires Source::adapts_to_replacements;
    };
    // Whether "?" fell once in 64 characters or more, in a stretch of
    // `chars` characters (counted in the source's units) of which `replaced`
    // became "?".
    static bool frequent(size_t replaced, size_t chars) { return chars != 0 && replaced * 64 >= chars; }
    // The characters of a stretch that takes "?" as frequent, after which
    // it is counted (one that ended sooner, at a run of ASCII or at a step,
    // counts too few to judge by).  Windows of units count over more: each
    // stretch costs them more to begin (1024 characters measured 0.88 of
    // 16384 on the repertoire into BIG5-WHATWG).
    static constexpr size_t frequent_chars = unit_windows<Source, Target> ? 16384 : 1024;

    // The stretch whose blocks take "?" as frequent, in a function of its
    // own, so that the usual stretch in go() keeps its registers (inlined
    // beside it, both measured up to 8% slower).  The cursor goes in and
    // out by value: its address never escapes go().
    struct stretch_end {
        cursor_type at;
        step r;
        bool often; // whether the next stretch takes "?" as frequent too
    };
    __attribute__((noinline)) stretch_end often_stretch_of(cursor_type at, size_t sure) const
    {
        const cursor_type before = at;
        const step r = frequent_stretch(at, std::min(sure, frequent_chars));
        const size_t replaced = at.replaced - before.replaced, chars = (before.in_left - at.in_left) / Source::ascii_unit;
        return {at, r, chars < frequent_chars / 2 || frequent(replaced, chars)};
    }
    // `sure` characters where "?" is frequent: in windows of units where
    // the pair has them, else in blocks.
    __attribute__((always_inline)) step frequent_stretch(cursor_type &at, size_t sure) const
    {
#if defined(__x86_64__)
        if constexpr (unit_windows<Source, Target>) {
            for (;;) {
                const wide_end e = wide_stretch(at, sure, nul_is_plain_, true, true);
                at = e.at;
                sure = e.sure;
                if (e.ascii) {
                    if (ascii_run(at, true))
                        return step::recount; // beyond what was counted
                    continue;
                }
                if (sure < unit_window_chars)
                    break;
                const step r = one(at, std::true_type{}); // a unit that the windows leave
                --sure;
                if (r != step::next)
                    return r;
            }
        }
#endif
        return sure_stretch<true>(at, sure);
    }
    __attribute__((always_inline)) step often_stretch(cursor_type &at, size_t sure, bool &often) const
    {
        const stretch_end e = often_stretch_of(at, sure);
        at = e.at;
        often = e.often;
        return e.r;
    }

    // Windows of mixed text, each of up to 64 bytes, while 64 characters
    // are sure: a source's wide_window written whole by the target (UTF-8
    // into Big5), while each is whole, through CJK too (leaving CJK to the
    // blocks measured 0.96 on mixed text, 0.92 on the replacement-heavy
    // corpus), and no further than one of ASCII alone, whose run is copied
    // instead (going on measured 0.90 on mixed text); or a source's
    // wide_units (Big5 into 16-bit units), while each mixes kinds; or
    // windows of 32 units (unit_windows: UCS-2 and UTF-16 into Big5) while
    // each mixes kinds, as the blocks take CJK alone faster, and where "?"
    // is frequent (frequent_stretch) through every kind of text but ASCII
    // alone, whose run is copied instead.  The
    // stretch is a function of its own, built for VBMI2, and go() calls it:
    // called from among the blocks, the call's clobbered vector registers
    // left the blocks' constants in memory (0.95 to 0.97 on CJK text and the
    // repertoire, whose blocks it never takes).  It calls nothing: one() in
    // it, whose calls left the vector registers' upper halves in use, made
    // the blocks after it slower (0.38 on the repertoire from UTF-16LE).
    static constexpr size_t wide_chars = 64;
    static constexpr size_t unit_window_chars = 32;
    struct wide_end {
        cursor_type at;
        size_t sure;
        bool ascii = false; // windows of units: the last was ASCII alone
    };
#if defined(__x86_64__)
    // What a function of its own (the windows, replacing_stretch) took of
    // `sure` characters at the input, or 8 characters one by one when it
    // took none; false when a step must take one.
    __attribute__((always_inline)) bool taken(cursor_type &at, size_t sure, const wide_end &e) const
    {
        if (e.sure != sure) {
            at = e.at;
            return true;
        }
        step r = step::next;
        for (size_t k = 0; k < block_units && r == step::next; ++k)
            r = one(at, std::true_type{});
        return r != step::stop;
    }
    // The windows at the input.
    __attribute__((always_inline)) bool wide_stretch(cursor_type &at) const
    {
        const size_t sure = at.sure();
        const bool replace = wide_unit_blocks<Source, Target> ? illegal_ == loop_fate::replace : replace_in_blocks_;
        return taken(at, sure, wide_stretch(at, sure, nul_is_plain_, replace));
    }
    // Blocks of three-byte UTF-8 forms with "?" among them (replacing_blocks),
    // after a block that held one: where "?" falls often at random places
    // (the BIG5-WHATWG profile lacks the HKSCS characters below lead A1),
    // the usual blocks' branch on it goes either way; these have none, and
    // go on until 4 blocks in a row hold no "?".  A character of two or
    // three bytes among them goes alone (stopping there instead measured
    // 0.89 on the repertoire into BIG5-WHATWG, against 1.21 so).  A
    // function of its own, built for VBMI2, that calls nothing (as the
    // windows: see above).
    __attribute__((always_inline)) bool replacing_stretch(cursor_type &at) const
    {
        const size_t sure = at.sure();
        return taken(at, sure, replacing_stretch(at, sure));
    }
    __attribute__((noinline, target(ENGINE_VBMI2_TARGET))) static wide_end replacing_stretch(cursor_type at, size_t sure)
    {
        unsigned clean = 0;
        while (sure >= block_units && clean < 4) {
            at.reserve(sure, block_units * Source::max_len, block_units * Target::max_len);
            uint16_t units[block_units];
            const size_t read = Source::units_block(at.in, units);
            if (read == 0) [[unlikely]] { // a character alone, "?" for one without counterpart
                uint32_t u = 0;
                const size_t len = Source::table_unit(at.in, Source::max_len, u);
                if (len == 0)
                    break;
                const unsigned char *e = Target::unit_bytes_of(u);
                if (e[0] == Target::unit_marker && e[1] != Target::unit_none)
                    break;
                size_t written = 1;
                if (e[0] == Target::unit_marker) {
                    at.out[0] = '?';
                    ++at.replaced;
                } else {
                    at.out[0] = e[0];
                    at.out[1] = e[1];
                    written = 2;
                }
                at.advance_sure(1, len, written);
                --sure;
                continue;
            }
            const auto w = Target::write_units_replacing(units, at.out);
            if (w.written == 0)
                break;
            at.advance_sure(block_units, read, w.written);
            at.replaced += w.replaced;
            sure -= block_units;
            clean = w.replaced == 0 ? clean + 1 : 0;
        }
        return {at, sure};
    }
    __attribute__((noinline, target(ENGINE_VBMI2_TARGET))) static wide_end
    wide_stretch(cursor_type at, size_t sure, bool nul, bool replace, bool frequent = false)
    {
        [[maybe_unused]] uint16_t swapped[unit_window_chars];
        while (sure >= (unit_windows<Source, Target> ? unit_window_chars : wide_chars)) {
            at.reserve(sure, 64, 64);
            if constexpr (unit_windows<Source, Target>) {
                constexpr unsigned n = unit_window_chars;
                const auto r = Target::write_unit_window(Source::unit_window(at.in, swapped), at.out, replace);
                at.replaced += r.replaced;
                if (r.chars != n) [[unlikely]] {
                    at.advance_sure(r.chars, r.read, r.written);
                    sure -= r.chars;
                    break;
                }
                // (The next window's start is known without the entries.)
                at.advance_sure(n, 2 * n, r.written);
                sure -= n;
                const bool ascii = r.written == n && r.replaced == 0;
                if (ascii || (!frequent && r.written == 2 * n))
                    return {at, sure, ascii};
            } else if constexpr (wide_blocks<Source, Target>) {
                const auto w = Source::wide_window(at.in, nul);
                if (w.len == 0)
                    break;
                const auto r = Target::write_wide(w, at.out, replace);
                at.advance_sure(r.chars, r.read, r.written);
                at.replaced += r.replaced;
                sure -= r.chars;
                if (r.read != w.len || w.firsts == 0)
                    break;
            } else {
                const auto w = Source::wide_units(at.in, replace, nul, static_cast<uint16_t>(replacement));
                if (w.chars == 0)
                    break;
                at.advance_sure(w.chars, w.read, Target::write_wide(w, at.out)); // (illegal input is not counted)
                sure -= w.chars;
                if (!w.mixed)
                    break;
            }
        }
        return {at, sure};
    }
#endif

    // `sure` characters, in blocks where the pair has them; recount when a
    // route took more than it counted (a long run of ASCII).
    template <bool Often> __attribute__((always_inline)) step sure_stretch(cursor_type &at, size_t sure) const
    {
        step r = step::next;
        if constexpr (unit_blocks<Source, Target>) {
            // A block takes 8 characters of those counted; one that is not
            // a block, or that has a unit the table marks, goes one by one.
            while (sure != 0 && r == step::next) {
                size_t written = 0;
                bool replaced = false, declined = false;
                if (sure >= block_units && (written = block<Often>(at, sure, replaced, declined)) != 0) [[likely]] {
                    sure -= block_units;
                    if (adapts_to_replacements && !Often && replaced)
                        sure = 0; // the stretch ends here
                    // A byte a unit: ASCII, perhaps a long run of it, which
                    // goes in wider blocks; where the blocks take the end of
                    // a run, only when 16 more follow.
                    if (Target::ascii_is_byte && written == block_units &&
                        (blocks_take_ascii ? ascii_ahead(at, sure) && ascii_run(at, false) : ascii_run(at, true)))
                        r = step::recount; // beyond what was counted
                    continue;
                }
#if defined(__x86_64__)
                if constexpr (replacing_blocks<Source, Target>) {
                    if (declined && replace_in_blocks_)
                        return step::replacing;
                }
                if constexpr (wide_blocks<Source, Target>) {
                    // Windows where a block is not, at a character that is
                    // not ASCII with ASCII among the next 16 bytes: mixed
                    // text.
                    if (sure >= wide_chars && at.in[0] >= 0x80 &&
                        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at.in))) != 0xFFFF)
                        return step::wide;
                } else if constexpr (wide_unit_blocks<Source, Target>) {
                    if (sure >= wide_chars && at.in[0] >= 0x80)
                        return step::wide;
                } else if constexpr (unit_windows<Source, Target>) {
                    // Text of several kinds, which the blocks leave to the
                    // windows (leaves_mixed), or a unit for the step.
                    if (sure >= unit_window_chars)
                        return step::wide;
                }
#endif
                // (Past a character that ends the stretch, `sure` counts no more.)
                size_t k = std::min(sure, block_units);
                sure -= k;
                while (k-- != 0 && (r = one(at, std::true_type{})) == step::next) {
                }
            }
        } else {
            while (sure-- != 0 && (r = one(at, std::true_type{})) == step::next) {
            }
        }
        return r;
    }

    // A block of 8 characters at the input, written whole: the bytes
    // written, or 0, with nothing done, when the input there is no such
    // block or the target's table marks one of its units.  `sure` counts at
    // least 8.
    template <bool Often>
    __attribute__((always_inline)) size_t block(cursor_type &at, size_t sure, bool &any_replaced, bool &declined) const
    {
        size_t taken = 0, written = 0, replaced = 0;
        constexpr size_t most_read = block_units * Source::max_len, most_written = block_units * Target::max_len;
        at.reserve(sure, most_read, most_written);
        if constexpr (memory_blocks<Source, Target>) {
            uint16_t units[block_units];
            if ((taken = Source::units_block(at.in, units)) != 0) {
                written = Target::template write_units<replacing_blocks<Source, Target>>(units, at.out,
                                                                                          replace_in_blocks_, replaced);
                declined = written == 0;
            } else if constexpr (mixed_block_source<Source> && !wide_blocks<Source, Target>) {
                // Else a block of characters of several kinds, at one that
                // is not ASCII (runs of ASCII go in wider blocks), its units
                // read by the table from memory and "?" taken as frequent:
                // such blocks form where text mixes kinds, as text with
                // many "?" does (the branch on "?" measured 0.91 there).
                __m128i mixed;
                if (at.in[0] >= 0x80 && (taken = Source::mixed_block(at.in, false, nul_is_plain_, replacement, mixed)) != 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(units), mixed);
                    __asm__("" : "+m"(units)); // loaded from there, not taken from the register lane by lane
                    const auto *memory = reinterpret_cast<const unsigned char *>(units);
                    written = replace_in_blocks_ ? Target::template write_units<true>(mixed, memory, at.out, true, replaced)
                                                 : Target::write_units(mixed, memory, at.out, false, replaced);
                }
            }
        } else {
            __m128i units;
            bool whole = (taken = Source::units_block(at.in, units)) != 0;
            if constexpr (mixed_block_source<Source> && !wide_unit_blocks<Source, Target>) {
                // Else a block of characters of several kinds, at one that is
                // not ASCII (runs of ASCII go in wider blocks); it reads one
                // byte more, which 9 characters counted hold.
                if (!whole && sure > block_units && at.in[0] >= 0x80) {
                    at.reserve(sure, most_read + 1, most_written);
                    whole = (taken = Source::mixed_block(at.in, illegal_ == loop_fate::replace, nul_is_plain_,
                                                         replacement, units)) != 0;
                    if constexpr (writes_mixed_blocks_apart) {
                        if (whole)
                            written = write_block<Often, true>(at, units, replaced);
                        whole = false; // written
                    }
                }
            }
            if (whole)
                written = write_block<Often, false>(at, units, replaced);
        }
        if (written == 0)
            return 0;
        at.advance_sure(block_units, taken, written);
        if (replaced != 0) { // rare: no add a block, which would chain the blocks through memory
            at.replaced += replaced;
            any_replaced = true;
        }
        return written;
    }

    // Whether the usual blocks leave those of several kinds (and those with
    // "?") to windows of units, which write them faster.
    static constexpr bool leaves_mixed = unit_windows<Source, Target>;
    // Whether a block of several kinds is written by a call of its own: its
    // stray bytes become U+FFFD, a form as long as CJK's, so that its
    // units are written without a branch on whether all are such forms
    // (unpredictable there: 1.18 on text with a stray byte for each
    // character another converter lacked; a call of its own for the
    // others too measured 0.97 to 0.99).
    static constexpr bool writes_mixed_blocks_apart =
        mixed_block_source<Source> && !table_target<Target> && replacement >= 0x800 && mixed_units_target<Target>;
    // A block's units written (Mixed: from a block of several kinds).
    template <bool Often, bool Mixed>
    __attribute__((always_inline)) size_t write_block(cursor_type &at, __m128i units, size_t &replaced) const
    {
        if constexpr (table_target<Target>) {
            // (Only a state whose blocks write "?" takes it as frequent.)
            const bool replace = Often || replace_in_blocks_;
            constexpr bool leaves = leaves_mixed && !Often;
            if constexpr (units_in_input_source<Source>)
                return Target::template write_units<Often, leaves>(units, at.in, at.out, replace, replaced); // the units are the input
            else
                return Target::template write_units<Often, leaves>(units, at.out, replace, replaced);
        } else if constexpr (Mixed && writes_mixed_blocks_apart) {
            return Target::template write_units<true>(units, at.out);
        } else {
            return Target::write_units(units, at.out);
        }
    }

    // Whether the pair's blocks take ASCII among other characters, as the
    // source says by ascii_ahead: then they take the end of a run of ASCII,
    // which the copy of the run leaves.
    static constexpr bool blocks_take_ascii =
        unit_blocks<Source, Target> && requires(const unsigned char *p) { Source::ascii_ahead(p); };

    // Whether the next 16 characters are ASCII (`sure` counts those after
    // the block).
    __attribute__((always_inline)) static bool ascii_ahead(const cursor_type &at, size_t sure)
    {
        if constexpr (blocks_take_ascii) {
            if (sure < 2 * block_units)
                return false;
            at.reserve(sure, 2 * block_units * Source::ascii_unit, 0);
            return Source::ascii_ahead(at.in);
        }
        return false;
    }

    // A run of ASCII at the input copied in blocks, where the source and the
    // target have a way; false when it copied nothing.  Without `tail`, its
    // last bytes after whole blocks are left to the blocks.
    __attribute__((always_inline)) bool ascii_run(cursor_type &at, bool tail) const
    {
        size_t read = 0, written = 0;
        if constexpr (Target::ascii_is_byte) {
            read = Source::ascii_to_bytes(at.in, at.in_left, at.out, at.room, nul_is_plain_, tail);
            written = read / Source::ascii_unit;
        } else if constexpr (Target::ascii_is_le_unit && Source::ascii_unit == 1) {
            read = Source::ascii_to_units(at.in, at.in_left, at.out, at.room, nul_is_plain_, tail);
            written = 2 * read;
        }
        if (read == 0)
            return false;
        at.advance_bounded(read, written); // the copy was handed the input and the room
        return true;
    }

    // A character of `len` bytes whose code point or unit is u, written from
    // the target's table when it has it there, or dropped or replaced there
    // when it has no counterpart; false otherwise.
    template <class Sure>
    __attribute__((always_inline)) bool from_table(cursor_type &at, Sure sure, uint32_t u, size_t len, size_t space) const
    {
        if constexpr (table_target<Target>) {
            const unsigned char *e = Target::unit_bytes_of(u);
            if (space < 2)
                return false;
            size_t written = 0;
            if (e[0] != Target::unit_marker) {
                written = u < 0x80 ? 1 : 2; // ASCII is its first byte alone
                at.out[0] = e[0];
                if (written == 2)
                    at.out[1] = e[1];
            } else {
                if (e[1] != Target::unit_none || non_id_ == loop_fate::step)
                    return false;
                // "?" fits in the room checked above: written without
                // write_replacement()'s test, which measured slower here.
                if (non_id_ == loop_fate::replace)
                    written = static_cast<size_t>(Target::write(replacement, at.out, space));
                ++at.replaced;
            }
            advance(at, sure, len, written);
            return true;
        }
        return false;
    }

    // One character's move, in a sure stretch or not.
    template <class Sure> __attribute__((always_inline)) static void advance(cursor_type &at, Sure, size_t read, size_t written)
    {
        if constexpr (Sure::value)
            at.advance_bounded(read, written);
        else
            at.advance(read, written);
    }

    // The target's replacement character, written in `space`: its
    // length, or 0 when it does not fit.
    __attribute__((always_inline)) static size_t write_replacement(cursor_type &at, size_t space)
    {
        const int q = Target::write(replacement, at.out, space);
        return q > 0 ? static_cast<size_t>(q) : 0;
    }

    // One character, or a stretch of ASCII; stop when a step must take the
    // character (or it does not fit).  With `sure`, the input holds the
    // longest character and the output has room for the longest output.
    template <class Sure> __attribute__((always_inline)) step one(cursor_type &at, Sure sure) const
    {
        const size_t left = sure ? Source::max_len : at.in_left;
        const size_t space = sure ? Target::max_len : at.room;
        if constexpr (table_target<Target> && unit_source<Source>) {
            uint32_t u = 0;
            const size_t len = Source::table_unit(at.in, left, u);
            if (len != 0 && from_table(at, sure, u, len, space))
                return step::next;
        }
        if constexpr (replacing_pair<Source, Target>) {
            // Illegal bytes among the characters, each becoming "?": read
            // and written without a branch between "?" and the character.
            uint32_t cp = 0;
            size_t len = 0;
            if (sure && illegal_ == loop_fate::replace && at.in[0] >= 0x80 &&
                (len = Source::read_replacing(at.in, replacement, cp)) != 0 && !start_.has(cp)) {
                at.advance_sure(1, len, Target::write_bmp(cp, at.out));
                return step::next;
            }
        }
        uint32_t cp = 0;
        const size_t len = Source::read(at.in, left, cp);
        if (len == 0) {
            // Illegal input that is dropped or becomes "?" stays in the loop;
            // the hex form and the end of the call are the step's.
            if (illegal_ == loop_fate::step)
                return step::stop;
            const size_t bad = Source::illegal_length(at.in, at.in_left);
            if (bad == 0)
                return step::stop;
            size_t written = 0;
            if (illegal_ == loop_fate::replace && (written = write_replacement(at, space)) == 0)
                return step::stop;
            // No longer than a character, nor "?" than a character's
            // output: within what a sure stretch counts.
            advance(at, sure, bad, written);
            return step::next;
        }
        if (cp < 0x80) {
            if (cp == 0 && !nul_is_plain_)
                return step::stop;
            if (ascii_run(at, true))
                return step::recount;
        } else {
            if (start_.has(cp))
                return step::stop;
        }
        const int w = Target::write(cp, at.out, space);
        if (w == 0)
            return step::stop;
        size_t written = 0;
        if (w > 0) {
            written = static_cast<size_t>(w);
        } else {
            if (non_id_ == loop_fate::step)
                return step::stop;
            if (non_id_ == loop_fate::replace && (written = write_replacement(at, space)) == 0)
                return step::stop;
            ++at.replaced;
        }
        advance(at, sure, len, written);
        return step::next;
    }

    const starters start_;
    const bool nul_is_plain_;
    const loop_fate illegal_, non_id_;
    const bool replace_in_blocks_; // "?" in a block for a unit without counterpart, where the loop writes it
};

// Each pair's loop begins a page of its own, so that its branches and
// loops lie where they lie whatever the code before it: the same
// instructions, moved by 128 bytes with a change elsewhere, measured 7%
// slower on the shuffled repertoire.
template <class Source, class Target> __attribute__((aligned(4096))) void run_loop(conv_state *st, cursor &c)
{
    if (c.in_left == 0 || !Source::prepare(st, c.in, c.in_left) || !Target::prepare(st))
        return;
    const starters start(st);
    if (start.count == SIZE_MAX)
        return;
    run_of<Source, Target>(st, start).go(st, c);
}

} // namespace engine

#endif
