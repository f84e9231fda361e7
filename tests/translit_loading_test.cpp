// Loading the transliteration library at open, and calling it: built once
// per case, with the library absent, present without its entry point, and
// present with it (a stub whose answers cover every way a library can
// answer).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "encodings/BIG5-HKSCS2008.h"
#include "encodings/UCS-2.h"
#include "support.h"

using test::ascii;
using test::bytes;
using test::state;
using test::ucs2;

namespace {

// These must be macros: #if replaces names it does not know by 0, so with enumerators every
// comparison below would be against 0.
#define LIBRARY_ABSENT 0
#define LIBRARY_WITHOUT_ENTRY 1
#define LIBRARY_WITH_ENTRY 2

bool library_is_loaded() { return test::is_loaded(TRANSLIT_PATH); }

TEST(TransliterationLibrary, OpenAndClose)
{
    // The check after the block proves an unload only if nothing had the library loaded
    // beforehand. The inner braces end the state's life, and so close it, before that check.
    ASSERT_FALSE(library_is_loaded());
    {
        state s(BEHAV_NON_ID_TRANSLITERATE);
#if TRANSLIT_CASE == LIBRARY_ABSENT
        EXPECT_EQ(s->translit_handle, nullptr);
        EXPECT_EQ(s->transliterate_fn, nullptr);
        // U+0E01 has no Big5-HKSCS code, so without a library the default "?" is written, and a
        // missing library does not make the open fail.
        EXPECT_EQ(s.convert(ucs2(u"\u0E01")).out, ascii("?"));
#elif TRANSLIT_CASE == LIBRARY_WITHOUT_ENTRY
        EXPECT_NE(s->translit_handle, nullptr);
        // The handle is kept although the entry point was not found, so close still has something
        // to unload.
        EXPECT_EQ(s->transliterate_fn, nullptr);
        EXPECT_TRUE(library_is_loaded());
        EXPECT_EQ(s.convert(ucs2(u"\u0E01")).out, ascii("?"));
#else
        EXPECT_NE(s->translit_handle, nullptr);
        EXPECT_NE(s->transliterate_fn, nullptr);
        EXPECT_EQ(s.convert(ucs2(u"\u0E01")).out, ascii("EUR"));
#endif
    }
    EXPECT_FALSE(library_is_loaded()) << "close unloads the library";
}

// The one-shot string conversion never transliterates, so it never looks
// for the library, its transliteration bit or not.
TEST(TransliterationLibrary, StringConversionNeverLoadsIt)
{
    ASSERT_FALSE(library_is_loaded());
    const bytes in = ucs2(u"A\u0E01");
    // Both flag words must give the same result, in contrast to a descriptor opened with the
    // transliteration bit.
    for (int flags : {0, static_cast<int>(BEHAV_NON_ID_TRANSLITERATE)}) {
        char out[16];
        size_t in_len = in.size(), out_len = sizeof out;
        // The result 1 counts the one character without counterpart. Two bytes are written, so
        // out_len falls from 16 to 14.
        EXPECT_EQ(_icv_iconvstr(reinterpret_cast<const char *>(in.data()), &in_len, out, &out_len, flags), 1u);
        EXPECT_EQ(bytes(out, out + sizeof out - out_len), ascii("A?"));
        EXPECT_FALSE(library_is_loaded());
    }
}

// Open loads the library before it sets up the source's private data, so an open that fails there
// leaves a handle behind. This test checks that close, called after such a failure, releases it
// and copes with private data that was never made.
TEST(TransliterationLibrary, CloseAfterAFailedPrivateDataAllocation)
{
    static const encoding_desc failing_source = [] {
        // A copy of the real descriptor with one function replaced, so everything else behaves as
        // usual. The lambda captures nothing, which lets it convert to a plain function pointer.
        encoding_desc d = ucs2le_desc;
        d.init_udata = [](void **) {
            errno = ENOMEM;
            return -1;
        };
        return d;
    }();
    // Static, so that the lambda below can count in it without a capture.
    static int target_inits = 0;
    static const encoding_desc counting_target = [] {
        encoding_desc d = big5hk2008_desc;
        d.init_udata = [](void **) {
            ++target_inits;
            return 1;
        };
        return d;
    }();
    // Zeroed memory matters: the handle and both private data pointers start null, and close runs
    // on a state that open filled only in part.
    auto *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    st->from_enc = &failing_source;
    st->to_enc = &counting_target;
    errno = 0;
    EXPECT_EQ(_generic_iconv_open(st), 0);
    EXPECT_EQ(errno, ENOMEM);
    // The source comes first, and its failure ends the open before the target's function is
    // called.
    EXPECT_EQ(target_inits, 0);
    EXPECT_EQ(st->translit_handle != nullptr, TRANSLIT_CASE != LIBRARY_ABSENT);
    _generic_iconv_close(st);
    EXPECT_EQ(st->from_enc_udata, nullptr);
    EXPECT_EQ(st->to_enc_udata, nullptr);
    // Close releases what the state holds but not the state itself, which belongs to the caller.
    free(st);
    EXPECT_FALSE(library_is_loaded());
}

#if TRANSLIT_CASE == LIBRARY_WITH_ENTRY
TEST(Transliteration, WhatTheLibraryAnswers)
{
    // The stub answers by code point. An unusable answer falls back to "?": U+0E04 gives a length
    // of 13, no multiple of 4, and U+0E05 one of 36, more than the 32 bytes of eight code points.
    // U+0E0C fills exactly 32 and is accepted, while U+0E02 succeeds with length 0 and leaves
    // nothing.
    struct {
        char16_t ch;
        bytes out;
    } cases[] = {
        {0x0E01, ascii("EUR")}, {0x0E02, {}},          {0x0E03, ascii("?")}, {0x0E04, ascii("?")},
        {0x0E05, ascii("?")},   {0x0E06, ascii("?")},  {0x0E07, ascii("?")}, {0x0E08, ascii("?")},
        {0x0E09, ascii("?")},   {0x0E0A, ascii("?")},  {0x0E0B, ascii("?")}, {0x0E0C, ascii("12345678")},
        {0x0E0D, ascii("?")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ch));
        uint32_t inc = 0;
        const uint32_t cp = c.ch;
        // The library matters only for characters the target cannot encode, so a code point with a
        // code would pass through without testing the answer.
        ASSERT_EQ(ucs4_to_big5hk2008_inc(&inc, &cp, 4), 0) << "must be a character without counterpart";
        state s(BEHAV_NON_ID_TRANSLITERATE);
        // The A behind the character shows that the conversion goes on after each kind of answer.
        const auto o = s.convert(ucs2(std::u16string(1, c.ch) + u"A"));
        // The character counts as one without counterpart whether text, nothing or "?" took its
        // place.
        EXPECT_EQ(o.ret, 1u);
        EXPECT_EQ(o.in_left, 0u);
        EXPECT_EQ(o.out, c.out + ascii("A"));
    }
}

// The library may set errno, answering or not; a call that succeeds still
// leaves it as a successful call does.
TEST(Transliteration, WhatTheLibraryDoesToErrnoStaysInside)
{
    struct {
        std::u16string in;
        bytes out;
    } cases[] = {{u"A\u20ACB", ascii("AEURB")}, {u"A\u0E0DB", ascii("A?B")}};
    for (const auto &c : cases) {
        state s(BEHAV_NON_ID_TRANSLITERATE);
        const auto o = s.convert(ucs2(c.in));
        EXPECT_EQ(o.ret, 1u);
        EXPECT_EQ(o.err, 0);
        EXPECT_EQ(o.out, c.out);
    }
}

// Discard and hex replacement both win over the library when set together with its flag. The hex
// form has one group per input byte, in input order: U+0E01 is stored as 01 0E.
TEST(Transliteration, OnlyWithItsFlagAndAfterDiscardAndHex)
{
    EXPECT_EQ(state(0).convert(ucs2(u"\u0E01")).out, ascii("?"));
    EXPECT_EQ(state(BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_DISCARD).convert(ucs2(u"\u0E01")).out, bytes{});
    EXPECT_EQ(state(BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_REPLACE_HEX).convert(ucs2(u"\u0E01")).out,
              ascii("NI--01NI--0E"));
}

// With the strict policy too, the library's text comes first; a character
// it has none for ends the call there, writing nothing for it.
TEST(Transliteration, ThenTheStrictPolicy)
{
    const uint32_t flags = BEHAV_NON_ID_TRANSLITERATE | BEHAV_NON_ID_FAIL;
    auto o = state(flags).convert(ucs2(u"A\u0E01B"));
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.out, ascii("AEURB"));
    o = state(flags).convert(ucs2(u"A\u0E01\u0E0DB"));
    EXPECT_EQ(o.err, EILSEQ);
    EXPECT_EQ(o.out, ascii("AEUR"));
    // Left over are the refused U+0E0D and the B, two bytes each; the text already written for
    // U+0E01 stays.
    EXPECT_EQ(o.in_left, 4u);
}

TEST(Transliteration, NeedsRoomForAllOfIt)
{
    state s(BEHAV_NON_ID_TRANSLITERATE);
    // EUR needs three bytes. With two, no part of it is written and the character is not consumed,
    // so the same descriptor can take it again with more room.
    auto o = s.convert(ucs2(u"\u0E01"), 2);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.in_left, 2u);
    o = s.convert(ucs2(u"\u0E01"), 3);
    EXPECT_EQ(o.out, ascii("EUR"));
}
#endif

} // namespace
