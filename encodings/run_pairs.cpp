// The run loop instantiated for the pair of encodings of every module, in
// the table the engine looks a state's binding up in.  What a pair's loop
// does is the loop's (generic_iconv/run_loop.h); what an encoding reads and
// writes there is its own primitives'.
#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/unicode_comp_hk.h"
#include "generic_iconv/run_loop.h"

namespace {

using engine::cursor;
using engine::run_loop;

// "UTF-16" reads in the order its text's mark gave: the instance of that
// order, once the first read has settled it.
template <class Target> void from_utf16_with_mark(conv_state *st, cursor &c)
{
    const auto *u = static_cast<const unicode_udata *>(st->from_enc_udata);
    if (ucs::field(u, ucs::endianness_set_shift) == 0)
        return;
    if (ucs::field(u, ucs::little_endian_shift))
        run_loop<utf16::run_source<true, true>, Target>(st, c);
    else
        run_loop<utf16::run_source<false, true>, Target>(st, c);
}

constexpr const comp_entry *comp = unicode_comp_hk_tab;

// What each pair's loop is meant to have: a primitive misspelt or missing
// fails to compile here instead of leaving a path out of the loop.
using engine::memory_blocks;
using engine::mixed_block_source;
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
// Big5 into Unicode: blocks of codes, and of characters of several kinds.
template <class Source, class Target>
concept out_of_big5 = (unit_blocks<Source, Target> && mixed_block_source<Source>) || !engine::has_sse2;

using big5hk::unicode_forms_run_target;
static_assert(into_big5<ucs2le_run_source, big5hk::run_target> && units_in_input_source<ucs2le_run_source>);
static_assert(into_big5<ucs2le_run_source, unicode_forms_run_target>);
static_assert(into_big5<utf8::run_source, unicode_forms_run_target> &&
              (memory_blocks<utf8::run_source, unicode_forms_run_target> || !engine::has_sse2));
static_assert(into_big5<utf16::run_source<true, false>, unicode_forms_run_target> &&
              units_in_input_source<utf16::run_source<true, false>>);
static_assert(into_big5<utf16::run_source<false, false>, unicode_forms_run_target>);
static_assert(into_big5<utf16::run_source<true, true>, unicode_forms_run_target> &&
              into_big5<utf16::run_source<false, true>, unicode_forms_run_target>);
static_assert(into_big5<utf8::run_source, big5hk::legacy_pua_run_target> &&
              engine::partial_table_target<big5hk::legacy_pua_run_target> &&
              !engine::partial_table_target<unicode_forms_run_target>);
static_assert(out_of_big5<big5hk::run_source, utf8::run_target>);
static_assert(out_of_big5<big5hk::run_source, utf16::run_target<true, false>> &&
              replacing_pair<big5hk::run_source, utf16::run_target<true, false>>);
static_assert(out_of_big5<big5hk::run_source, utf16::run_target<false, false>> &&
              replacing_pair<big5hk::run_source, utf16::run_target<false, false>>);
static_assert(out_of_big5<big5hk::run_source, utf16::run_target<false, true>> &&
              replacing_pair<big5hk::run_source, utf16::run_target<false, true>>);
static_assert(out_of_big5<big5hk::run_source, ucs2le_run_target> &&
              replacing_pair<big5hk::run_source, ucs2le_run_target>);

} // namespace

namespace engine {
const fast_binding fast_bindings[] = {
    {&ucs2le_desc, &big5hk2008_desc, comp, 0, run_loop<ucs2le_run_source, big5hk::run_target>},
    // No module's: the Python codec's, which reads a str of two-byte kind as
    // UCS-2 (so that two surrogates stay two characters) into the encoding
    // as the Unicode-form modules write it.
    {&ucs2le_desc, &big5hk2008_unicode_forms_desc, comp, 0, run_loop<ucs2le_run_source, big5hk::unicode_forms_run_target>},
    {&utf8_desc, &big5hk2008_unicode_forms_desc, comp, 0, run_loop<utf8::run_source, big5hk::unicode_forms_run_target>},
    {&utf16le_desc, &big5hk2008_unicode_forms_desc, comp, 0, run_loop<utf16::run_source<true, false>, big5hk::unicode_forms_run_target>},
    {&utf16be_desc, &big5hk2008_unicode_forms_desc, comp, 0, run_loop<utf16::run_source<false, false>, big5hk::unicode_forms_run_target>},
    {&utf16_desc, &big5hk2008_unicode_forms_desc, comp, 0, from_utf16_with_mark<big5hk::unicode_forms_run_target>},
    // The same under BEHAV_LEGACY_PUA (and the Python codec's handler of it).
    {&ucs2le_desc, &big5hk2008_legacy_pua_desc, comp, 0, run_loop<ucs2le_run_source, big5hk::legacy_pua_run_target>},
    {&utf8_desc, &big5hk2008_legacy_pua_desc, comp, 0, run_loop<utf8::run_source, big5hk::legacy_pua_run_target>},
    {&utf16le_desc, &big5hk2008_legacy_pua_desc, comp, 0,
     run_loop<utf16::run_source<true, false>, big5hk::legacy_pua_run_target>},
    {&utf16be_desc, &big5hk2008_legacy_pua_desc, comp, 0,
     run_loop<utf16::run_source<false, false>, big5hk::legacy_pua_run_target>},
    {&utf16_desc, &big5hk2008_legacy_pua_desc, comp, 0, from_utf16_with_mark<big5hk::legacy_pua_run_target>},
    {&big5hk2008_full_desc, &utf8_desc, comp, 1, run_loop<big5hk::run_source, utf8::run_target>},
    {&big5hk2008_full_desc, &utf16le_desc, comp, 1, run_loop<big5hk::run_source, utf16::run_target<true, false>>},
    {&big5hk2008_full_desc, &utf16be_desc, comp, 1, run_loop<big5hk::run_source, utf16::run_target<false, false>>},
    {&big5hk2008_full_desc, &utf16_desc, comp, 1, run_loop<big5hk::run_source, utf16::run_target<false, true>>},
    {&big5hk2008_full_desc, &ucs2le_desc, comp, 1, run_loop<big5hk::run_source, ucs2le_run_target>},
};
const size_t fast_binding_count = sizeof fast_bindings / sizeof fast_bindings[0];
} // namespace engine
