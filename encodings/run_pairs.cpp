// The run loop instantiated for each pair of encodings and each kernel set.
// What a pair's loop does is the loop's (generic_iconv/run_loop.h); what an
// encoding reads and writes there is its own primitives'.
#include "encodings/run_pairs.h"

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/BIG5-WHATWG.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/run_loop.h"

namespace {

using engine::cursor;
using engine::kernel_set;
using engine::run_loop;

// The primitives of each encoding as templates of the kernel set alone.
template <kernel_set K> using ucs2le_source = ucs2le_run_source<K>;
template <kernel_set K> using utf8_source = utf8::run_source<K>;
// The first argument of utf16::run_source is true for little-endian text, as from_utf16_with_mark
// below picks it. The second is false here and true only in the two instances used there, for text
// whose order came from a mark.
template <kernel_set K> using utf16le_source = utf16::run_source<true, false, K>;
template <kernel_set K> using utf16be_source = utf16::run_source<false, false, K>;
template <kernel_set K> using big5_source = big5hk::run_source<K>;
// Into UTF-8, whose writing of a block is long, the mixed blocks' starts
// from a table (big5hk::basic_run_source).
template <kernel_set K> using big5_source_into_utf8 = big5hk::basic_run_source<K, big5hk::hkscs_tables, true>;
// Three targets for Big5, each paired below with its own descriptor. The source decides nothing
// here: UCS-2LE is paired with all three, the other Unicode sources with the latter two.
template <kernel_set K> using big5_target = big5hk::run_target<K>;
template <kernel_set K> using big5_unicode_forms_target = big5hk::unicode_forms_run_target<K>;
template <kernel_set K> using big5_legacy_pua_target = big5hk::legacy_pua_run_target<K>;
template <kernel_set K> using utf8_target = utf8::run_target<K>;
// The UTF-16 and UCS-2LE targets do not depend on K. The alias still takes it and ignores it,
// because instance() and loops() accept only templates over a kernel_set.
template <kernel_set K> using utf16le_target = utf16::run_target<true, false>;
template <kernel_set K> using utf16be_target = utf16::run_target<false, false>;
// Big-endian like the line above, but with the second flag set, which only the "UTF-16" target
// has. The two are separate types, so each pair gets its own loop.
template <kernel_set K> using utf16_target = utf16::run_target<false, true>;
template <kernel_set K> using ucs2le_target = ucs2le_run_target;
template <kernel_set K> using web_source = big5web::run_source<K>;
// The Big5 source with the big5web tables in place of the HKSCS ones, and with the same third
// argument as big5_source_into_utf8.
template <kernel_set K> using web_source_into_utf8 = big5hk::basic_run_source<K, big5web::tables, true>;
template <kernel_set K> using web_target = big5web::run_target<K>;
// The targets of the modules that decode as the WHATWG Encoding Standard
// does, whose "?" is U+FFFD.
template <kernel_set K> using utf8_fffd_target = engine::replacing_with<utf8::run_target<K>, 0xFFFD>;
template <kernel_set K> using utf16le_fffd_target = engine::replacing_with<utf16::run_target<true, false>, 0xFFFD>;
template <kernel_set K> using utf16be_fffd_target = engine::replacing_with<utf16::run_target<false, false>, 0xFFFD>;

// "UTF-16" reads in the order its text's mark gave: the instance of that
// order, once the first read has settled it.
template <kernel_set K> struct utf16_source {};
// Takes the place of run_loop in the table for "UTF-16" sources. The byte order is known only at
// run time, so both orders are instantiated for the same Target and K, and each call chooses
// between them from the conversion's state.
template <template <kernel_set> class Target, kernel_set K> void from_utf16_with_mark(conv_state *st, cursor &c)
{
    const auto *u = static_cast<const unicode_udata *>(st->from_enc_udata);
    // With no order settled yet, the cursor is left as it was: nothing is read or written, and the
    // caller must get the first read done by other means before a call here can make progress.
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        return;
    if (ucs::field(u, ucs::little_endian_shift))
        run_loop<utf16::run_source<true, true, K>, Target<K>>(st, c);
    else
        run_loop<utf16::run_source<false, true, K>, Target<K>>(st, c);
}

// Maps a pair and a kernel set to one function pointer at compile time, so no choice of primitives
// is left for run time except the byte order of "UTF-16".
template <template <kernel_set> class Source, template <kernel_set> class Target, kernel_set K>
constexpr engine::run_fn instance()
{
    // Avoids a second copy of the same loop. Big5 into UTF-8, for example, has no wide windows
    // (asserted below), so its avx512_vbmi2 slot holds the same pointer as its avx512 slot.
    if constexpr (K == kernel_set::avx512_vbmi2 && !engine::wide_windows<Source<K>, Target<K>>)
        return instance<Source, Target, kernel_set::avx512>(); // nothing of the pair's uses VBMI2
    else if constexpr (std::is_same_v<Source<K>, utf16_source<K>>)
        return from_utf16_with_mark<Target, K>;
    else
        return run_loop<Source<K>, Target<K>>;
}

// A pair's loops: composing the four letter + mark pairs while reading
// (comp_direction 0) or decomposing them while writing (1), or neither
// (comp_table null).
template <template <kernel_set> class Source, template <kernel_set> class Target>
constexpr run_loops loops(const encoding_desc *from, const encoding_desc *to, int comp_direction,
                          const comp_entry *comp_table = unicode_comp_hk_tab)
{
    // The composition table and direction are only stored beside the loops; they do not affect
    // which instances are taken. The four loops stand in the order baseline, ssse3, avx512,
    // avx512_vbmi2, and a new kernel set needs an entry here as well as in the assertion over
    // pairs_have_their_paths.
    return {from,
            to,
            comp_table,
            comp_direction,
            {instance<Source, Target, kernel_set::baseline>(), instance<Source, Target, kernel_set::ssse3>(),
             instance<Source, Target, kernel_set::avx512>(), instance<Source, Target, kernel_set::avx512_vbmi2>()}};
}

// What each pair's loop is meant to have, in every kernel set: a primitive
// misspelt or missing fails to compile here instead of leaving a path out
// of the loop.
using engine::memory_blocks;
using engine::mixed_block_source;
using engine::mixed_units_target;
using engine::partial_table_target;
using engine::replacing_pair;
using engine::table_target;
using engine::unit_blocks;
using engine::unit_source;
using engine::units_in_input_source;
// Unicode into Big5: characters written from the target's unit table, 8
// units a block.
template <class Source, class Target>
concept into_big5 = table_target<Target> && unit_source<Source> &&
                    (unit_blocks<Source, Target> || !engine::has_sse2);
// ... and from 16-bit units, in windows of 32 where the kernels have VBMI2.
template <class Source, class Target, kernel_set K>
concept units_into_big5 = into_big5<Source, Target> && engine::unit_windows<Source, Target> == engine::uses_vbmi2(K);
// Big5 into Unicode: blocks of codes, and (with SSSE3) of characters of
// several kinds.
template <class Source, class Target, kernel_set K>
concept out_of_big5 = (unit_blocks<Source, Target> && (mixed_block_source<Source> || !engine::uses_ssse3(K))) ||
                      !engine::has_sse2;

// The checks depend on K, so they are evaluated when the function is instantiated for a set. "A ||
// !B" demands path A only where B holds. "A == B" is stricter: it also fails when a path turns up
// in a set that should not have it.
template <kernel_set K> constexpr bool pairs_have_their_paths()
{
    using big5hk::run_source;
    using forms = big5hk::unicode_forms_run_target<K>;
    using legacy = big5hk::legacy_pua_run_target<K>;
    // units_in_input_source is asked of the little-endian sources alone; the big-endian one below
    // is checked without it.
    static_assert(units_into_big5<ucs2le_run_source<K>, big5hk::run_target<K>, K> &&
                  units_in_input_source<ucs2le_run_source<K>>);
    static_assert(units_into_big5<ucs2le_run_source<K>, forms, K>);
    // UTF-8 is held to more by set: blocks from memory wherever there is SSE2, mixed blocks from
    // AVX-512 on, and wide blocks in exactly the VBMI2 set.
    static_assert(into_big5<utf8::run_source<K>, forms> && (memory_blocks<utf8::run_source<K>, forms> || !engine::has_sse2) &&
                  (mixed_block_source<utf8::run_source<K>> || !engine::uses_avx512(K)) &&
                  engine::wide_blocks<utf8::run_source<K>, forms> == engine::uses_vbmi2(K));
    static_assert(units_into_big5<utf16::run_source<true, false, K>, forms, K> &&
                  units_in_input_source<utf16::run_source<true, false, K>>);
    static_assert(units_into_big5<utf16::run_source<false, false, K>, forms, K>);
    // The two instances that from_utf16_with_mark runs are named directly, since utf16_source
    // itself is an empty tag with no primitives to check.
    static_assert(units_into_big5<utf16::run_source<true, true, K>, forms, K> &&
                  units_into_big5<utf16::run_source<false, true, K>, forms, K>);
    // Blocks with replacements belong to UTF-8 input in the VBMI2 set; UTF-16LE must have them in
    // no set.
    static_assert(engine::replacing_blocks<utf8::run_source<K>, forms> == engine::uses_vbmi2(K) &&
                  engine::replacing_blocks<utf8::run_source<K>, web_target<K>> == engine::uses_vbmi2(K) &&
                  !engine::replacing_blocks<utf16::run_source<true, false, K>, forms>);
    // partial_table_target must tell the two Big5 targets apart: true of the legacy one, false of
    // the other.
    static_assert(into_big5<utf8::run_source<K>, legacy> && units_into_big5<utf16::run_source<true, false, K>, legacy, K> &&
                  partial_table_target<legacy> && !partial_table_target<forms>);
    static_assert(out_of_big5<big5_source_into_utf8<K>, utf8::run_target<K>, K>);
    // The last condition is what makes instance() fall back to the avx512 loop for Big5 into
    // UTF-8, while UTF-16LE output keeps a VBMI2 loop of its own.
    static_assert(out_of_big5<run_source<K>, utf16::run_target<true, false>, K> &&
                  replacing_pair<run_source<K>, utf16::run_target<true, false>> &&
                  engine::wide_unit_blocks<run_source<K>, utf16::run_target<true, false>> == engine::uses_vbmi2(K) &&
                  engine::wide_unit_blocks<web_source<K>, utf16le_fffd_target<K>> == engine::uses_vbmi2(K) &&
                  !engine::wide_windows<big5_source_into_utf8<K>, utf8::run_target<K>>);
    static_assert(out_of_big5<run_source<K>, utf16::run_target<false, false>, K> &&
                  replacing_pair<run_source<K>, utf16::run_target<false, false>>);
    static_assert(out_of_big5<run_source<K>, utf16::run_target<false, true>, K> &&
                  replacing_pair<run_source<K>, utf16::run_target<false, true>>);
    static_assert(out_of_big5<run_source<K>, ucs2le_run_target, K> && replacing_pair<run_source<K>, ucs2le_run_target>);
    // UTF-8 must not match unit_windows, which is for 16-bit units; its VBMI2 path is wide_blocks,
    // required in the next assertion.
    static_assert(into_big5<utf8::run_source<K>, web_target<K>> &&
                  units_into_big5<utf16::run_source<true, false, K>, web_target<K>, K> &&
                  units_into_big5<utf16::run_source<false, false, K>, web_target<K>, K> &&
                  !engine::unit_windows<utf8::run_source<K>, web_target<K>>);
    // Also checks that replacing_with really carries U+FFFD through to the loop, not just that the
    // wrapped target keeps its paths.
    static_assert(out_of_big5<web_source_into_utf8<K>, utf8_fffd_target<K>, K> &&
                  (mixed_units_target<utf8_fffd_target<K>> || !engine::has_sse2) &&
                  engine::wide_blocks<utf8::run_source<K>, web_target<K>> == engine::uses_vbmi2(K) &&
                  out_of_big5<web_source<K>, utf16le_fffd_target<K>, K> &&
                  replacing_pair<web_source<K>, utf16le_fffd_target<K>> &&
                  engine::replacement_of<utf8_fffd_target<K>>() == 0xFFFD);
    // The value only lets the function be called inside a static_assert; the work is done by
    // instantiating it.
    return true;
}
// Each kernel set has to be named here, or its checks are never instantiated and a lost path in it
// goes unnoticed.
static_assert(pairs_have_their_paths<kernel_set::baseline>() && pairs_have_their_paths<kernel_set::ssse3>() &&
              pairs_have_their_paths<kernel_set::avx512>() && pairs_have_their_paths<kernel_set::avx512_vbmi2>());

} // namespace

namespace run_pairs {
// The only pair whose target is big5hk2008_desc. The other "_to_big5" loops without a suffix, such
// as utf8_to_big5, use the unicode forms target and its descriptor.
const run_loops ucs2le_to_big5 = loops<ucs2le_source, big5_target>(&ucs2le_desc, &big5hk2008_desc, 0);
const run_loops ucs2le_to_big5_unicode_forms =
    loops<ucs2le_source, big5_unicode_forms_target>(&ucs2le_desc, &big5hk2008_unicode_forms_desc, 0);
const run_loops utf8_to_big5 = loops<utf8_source, big5_unicode_forms_target>(&utf8_desc, &big5hk2008_unicode_forms_desc, 0);
const run_loops utf16le_to_big5 =
    loops<utf16le_source, big5_unicode_forms_target>(&utf16le_desc, &big5hk2008_unicode_forms_desc, 0);
const run_loops utf16be_to_big5 =
    loops<utf16be_source, big5_unicode_forms_target>(&utf16be_desc, &big5hk2008_unicode_forms_desc, 0);
const run_loops utf16_to_big5 = loops<utf16_source, big5_unicode_forms_target>(&utf16_desc, &big5hk2008_unicode_forms_desc, 0);

const run_loops ucs2le_to_big5_legacy_pua =
    loops<ucs2le_source, big5_legacy_pua_target>(&ucs2le_desc, &big5hk2008_legacy_pua_desc, 0);
const run_loops utf8_to_big5_legacy_pua = loops<utf8_source, big5_legacy_pua_target>(&utf8_desc, &big5hk2008_legacy_pua_desc, 0);
const run_loops utf16le_to_big5_legacy_pua =
    loops<utf16le_source, big5_legacy_pua_target>(&utf16le_desc, &big5hk2008_legacy_pua_desc, 0);
const run_loops utf16be_to_big5_legacy_pua =
    loops<utf16be_source, big5_legacy_pua_target>(&utf16be_desc, &big5hk2008_legacy_pua_desc, 0);
const run_loops utf16_to_big5_legacy_pua =
    loops<utf16_source, big5_legacy_pua_target>(&utf16_desc, &big5hk2008_legacy_pua_desc, 0);

// Big5 is read under big5hk2008_full_desc, a descriptor that none of the pairs above uses as a
// target, so the two directions are looked up by different Big5 descriptors.
const run_loops big5_to_utf8 = loops<big5_source_into_utf8, utf8_target>(&big5hk2008_full_desc, &utf8_desc, 1);
const run_loops big5_to_utf16le = loops<big5_source, utf16le_target>(&big5hk2008_full_desc, &utf16le_desc, 1);
const run_loops big5_to_utf16be = loops<big5_source, utf16be_target>(&big5hk2008_full_desc, &utf16be_desc, 1);
const run_loops big5_to_utf16 = loops<big5_source, utf16_target>(&big5hk2008_full_desc, &utf16_desc, 1);
const run_loops big5_to_ucs2le = loops<big5_source, ucs2le_target>(&big5hk2008_full_desc, &ucs2le_desc, 1);

// With a null table nothing is composed, and the direction 0 has no effect.
const run_loops utf8_to_web = loops<utf8_source, web_target>(&utf8_desc, &big5web_desc, 0, nullptr);
const run_loops utf16le_to_web = loops<utf16le_source, web_target>(&utf16le_desc, &big5web_desc, 0, nullptr);
const run_loops utf16be_to_web = loops<utf16be_source, web_target>(&utf16be_desc, &big5web_desc, 0, nullptr);
// Unlike the three pairs above, these take the default table, so letter + mark pairs are
// decomposed on writing although they are not composed on reading. Their targets are the fffd
// descriptors: a lookup from big5web_desc to plain utf8_desc finds nothing.
const run_loops web_to_utf8 = loops<web_source_into_utf8, utf8_fffd_target>(&big5web_desc, &utf8_fffd_desc, 1);
const run_loops web_to_utf16le = loops<web_source, utf16le_fffd_target>(&big5web_desc, &utf16le_fffd_desc, 1);
const run_loops web_to_utf16be = loops<web_source, utf16be_fffd_target>(&big5web_desc, &utf16be_fffd_desc, 1);

// Finds a pair by the addresses of its descriptors, not their contents, so a copy of a descriptor
// does not match.
const run_loops *of(const encoding_desc *from, const encoding_desc *to)
{
    // A pair defined above but left out of this list compiles, yet can never be found by of(). The
    // order does not matter, as no two entries share both descriptors.
    static constexpr const run_loops *all[] = {
        &ucs2le_to_big5,           &ucs2le_to_big5_unicode_forms, &utf8_to_big5,
        &utf16le_to_big5,          &utf16be_to_big5,              &utf16_to_big5,
        &ucs2le_to_big5_legacy_pua, &utf8_to_big5_legacy_pua,     &utf16le_to_big5_legacy_pua,
        &utf16be_to_big5_legacy_pua, &utf16_to_big5_legacy_pua,   &big5_to_utf8,
        &big5_to_utf16le,          &big5_to_utf16be,              &big5_to_utf16,
        &big5_to_ucs2le,           &utf8_to_web,                  &utf16le_to_web,
        &utf16be_to_web,           &web_to_utf8,                  &web_to_utf16le,
        &web_to_utf16be};
    for (const run_loops *l : all)
        if (l->from == from && l->to == to)
            return l;
    // Null for a pair without loops, such as utf8_desc to big5hk2008_desc; the caller must test
    // for it.
    return nullptr;
}
} // namespace run_pairs
